// The flash directory on Windows. Device paths hold only letters, digits, '.', '_' and '-', so
// no drive letter, "\\", ':' stream or "\\?\" prefix can reach a path here; names Windows would
// take for a device or change (CON, NUL.txt, "a.") are refused before anything is opened.
//
// Every folder on the way from the flash directory to a file is opened as itself (never through
// a reparse point: a symbolic link or junction found on the way makes the operation fail) and
// kept open without delete sharing until the operation ends, so no folder on the way can be
// renamed or replaced by a link in the meantime. Files are opened without following reparse
// points either, and only a plain file on disk is read or appended to. Where the system reports
// no reparse point for a link (wine, for the POSIX symbolic links below its drives), the path the
// opened handle really has (GetFinalPathNameByHandleW) shows it: every folder and file opened
// must lie exactly where it was asked for below the flash directory's own final path, or it is
// refused.
//
// The journal is made with an access list that lets only the user running the simulator in (it
// holds what devices were sent).

// The Windows headers need this order.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <memory>
#include <system_error>

#include "sim/flash_store_win.h"

#include "sim/flash_store.h"

namespace kvr::sim {

namespace {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Device path names are ASCII (SplitDevicePath): widened byte by byte.
std::wstring WideName(const std::string& name) {
  return std::wstring(name.begin(), name.end());
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Get() const { return h_; }
  void Reset() {
    if (Ok()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The path the system has for an open handle, with every link on the way resolved ("\\?\C:\..."),
// or empty when it cannot tell.
std::wstring FinalPath(const Handle& h) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        GetFinalPathNameByHandleW(h.Get(), path.data(), static_cast<DWORD>(path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.assign(length + 1, L'\0');  // too small: `length` is what it needs
  }
  return {};
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether `h`, opened as `name` in the folder whose final path is `folder_final`, is that entry
// itself: not what a link found under that name (or above it) leads to.
bool IsEntry(const Handle& h, const std::wstring& folder_final, const std::wstring& name) {
  if (!h.Ok() || folder_final.empty()) return false;
  const std::wstring final_path = FinalPath(h);
  return !final_path.empty() && SameNameNoCase(final_path, folder_final + L"\\" + name);
}

// What an open handle is: a folder, a plain file on disk, or anything else (a reparse point, a
// device, a pipe).
enum class Kind { kFolder, kFile, kOther };

Kind KindOf(const Handle& h, BY_HANDLE_FILE_INFORMATION* info_out = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.Ok() || !GetFileInformationByHandle(h.Get(), &info)) return Kind::kOther;
  if (info_out) *info_out = info;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::kOther;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kFolder;
  if (GetFileType(h.Get()) != FILE_TYPE_DISK) return Kind::kOther;
  return Kind::kFile;
}

// A folder held open as itself, so that it can be neither renamed nor deleted while held.
Handle OpenFolder(const std::wstring& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr));
  if (KindOf(h) != Kind::kFolder) return Handle();
  return h;
}

// The file `name` of a folder (its path, and its final path), opened as itself (never through a
// reparse point or any other link); only a plain file on disk is kept.
Handle OpenFile(const std::wstring& folder, const std::wstring& folder_final,
                const std::wstring& name, DWORD access, DWORD disposition,
                BY_HANDLE_FILE_INFORMATION* info = nullptr,
                SECURITY_ATTRIBUTES* attributes = nullptr) {
  Handle h(CreateFileW((folder + L"\\" + name).c_str(), access, FILE_SHARE_READ, attributes,
                       disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (KindOf(h, info) != Kind::kFile || !IsEntry(h, folder_final, name)) return Handle();
  return h;
}

// The folders from the flash directory down to the one that holds the last component, held open.
struct Walk {
  std::vector<Handle> held;
  std::wstring folder;      // the path of the last one
  std::wstring final_path;  // and its final path
};

bool WalkTo(const std::wstring& root, const std::wstring& root_final,
            const std::vector<std::string>& parts, bool create, Walk* walk) {
  walk->folder = root;
  walk->final_path = root_final;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::wstring name = WideName(parts[i]);
    const std::wstring next = walk->folder + L"\\" + name;
    if (create) CreateDirectoryW(next.c_str(), nullptr);
    Handle h = OpenFolder(next, false);
    if (!h.Ok() || !IsEntry(h, walk->final_path, name)) return false;
    walk->held.push_back(std::move(h));
    walk->folder = next;
    walk->final_path += L"\\" + name;
  }
  return true;
}

// Removes `name` from a folder (its path, and its final path) when that name is the entry itself: a
// plain file, or a link that the system opens as itself (a reparse point, a folder's one too when
// `linked_folders`); never a folder, never what a link leads to. Removed through the handle that
// was checked, so nothing can take its place in between. Wine opens a POSIX symbolic link as
// what it points at, and deleting that would delete the file outside: such a link is left where
// it is.
bool RemoveEntry(const std::wstring& folder, const std::wstring& folder_final,
                 const std::wstring& name, bool linked_folders = false) {
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  if (linked_folders) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  const Handle h(CreateFileW((folder + L"\\" + name).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.Ok() || !GetFileInformationByHandle(h.Get(), &info)) return false;
  const bool folder_entry = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (folder_entry && !(linked_folders && link)) return false;
  if (!IsEntry(h, folder_final, name)) return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(h.Get(), FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Only the user running the simulator may open what is made with this (nothing inherited from
// the folder); null when the user cannot be found. Freed with LocalFree.
PSECURITY_DESCRIPTOR OwnerOnlyDescriptor() {
  const std::wstring sddl = OwnerOnlyFileSddl();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

bool WriteAll(HANDLE h, const uint8_t* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

struct FlashStore::Directory {
  std::wstring path;
  std::wstring final_path;       // as the system has it, links resolved, without a closing '\\'
  Handle handle;                 // held for the store's life: the flash directory stays where it is
  bool journal_private = false;  // the journal is one made here, for its owner only
};

std::wstring OwnerOnlyFileSddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer(new BYTE[size > 0 ? size : 1]);
  const bool got = size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  if (!got) return {};
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
    return {};
  }
  std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
  LocalFree(sid);
  return sddl;
}

bool SystemTakesName(std::string_view name) {
  return !IsWindowsReservedName(name);
}

FlashStore::FlashStore(std::string root) : root_path_(std::move(root)) {
  std::wstring path = Wide(root_path_);
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  // The folder the user named may itself be reached through a link; below it, nothing is.
  Handle h = OpenFolder(path, true);
  if (!h.Ok()) return;
  std::wstring final_path = FinalPath(h);
  while (!final_path.empty() && final_path.back() == L'\\') final_path.pop_back();
  if (final_path.empty()) return;
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  root_.reset(new Directory{std::move(path), std::move(final_path), std::move(h)});
}

FlashStore::~FlashStore() = default;

std::optional<Bytes> FlashStore::Read(std::string_view device_path) const {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return std::nullopt;
  Walk walk;
  if (!WalkTo(root_->path, root_->final_path, *parts, false, &walk)) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  Handle file = OpenFile(walk.folder, walk.final_path, WideName(parts->back()), GENERIC_READ,
                         OPEN_EXISTING, &info);
  if (!file.Ok()) return std::nullopt;
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > kMaxFlashFileSize) return std::nullopt;
  Bytes data(static_cast<size_t>(size));
  size_t got = 0;
  while (got < data.size()) {
    DWORD n = 0;
    if (!ReadFile(file.Get(), data.data() + got, static_cast<DWORD>(data.size() - got), &n,
                  nullptr) ||
        n == 0) {
      break;
    }
    got += n;
  }
  data.resize(got);
  return data;
}

bool FlashStore::Write(std::string_view device_path, ByteView data) {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return false;
  Walk walk;
  if (!WalkTo(root_->path, root_->final_path, *parts, true, &walk)) return false;
  const std::wstring path = walk.folder + L"\\" + WideName(parts->back());
  const std::wstring aside_name = WideName(parts->back()) + L".part";
  const std::wstring aside = walk.folder + L"\\" + aside_name;
  // The file is always created new, so nothing found under the aside name is ever written
  // through: a plain file there (left by a cut write, or a hard link to a file elsewhere) is
  // removed first; anything else (a link, a folder) makes the write fail.
  if (Exists(aside)) RemoveEntry(walk.folder, walk.final_path, aside_name);
  Handle file(CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Ok()) return false;
  bool ok = KindOf(file) == Kind::kFile && IsEntry(file, walk.final_path, aside_name) &&
            WriteAll(file.Get(), data.data(), data.size());
  file.Reset();
  // Replacing a link under the final name replaces the link, not what it points at.
  ok = ok && MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) RemoveEntry(walk.folder, walk.final_path, aside_name);
  return ok;
}

bool FlashStore::Remove(std::string_view device_path) {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return false;
  Walk walk;
  if (!WalkTo(root_->path, root_->final_path, *parts, false, &walk)) return false;
  // Never a folder, never what a link points at.
  return RemoveEntry(walk.folder, walk.final_path, WideName(parts->back()));
}

void FlashStore::RemoveFilesIn(std::string_view device_dir) {
  auto parts = SplitDevicePath(device_dir);
  if (!parts || !root_) return;
  parts->push_back("x");  // WalkTo opens every component but the last
  Walk walk;
  if (!WalkTo(root_->path, root_->final_path, *parts, false, &walk)) return;
  std::vector<std::pair<std::wstring, bool>> entries;  // name, a linked folder
  WIN32_FIND_DATAW found{};
  HANDLE list = FindFirstFileExW((walk.folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (list == INVALID_HANDLE_VALUE) return;
  do {
    const bool folder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (!folder || link) entries.emplace_back(found.cFileName, folder);
  } while (FindNextFileW(list, &found));
  FindClose(list);
  for (const auto& [name, linked_folder] : entries) {
    RemoveEntry(walk.folder, walk.final_path, name, linked_folder);  // a link only as itself
  }
}

void FlashStore::AppendJournal(std::string_view line) {
  if (!root_) return;
  const std::wstring name = WideName(std::string(kJournalName));
  const std::wstring path = root_->path + L"\\" + name;
  // Only a plain file with no other name is the journal; a new one replaces a hard link someone
  // planted under its name (or a link: never written through, never deleted through).
  BY_HANDLE_FILE_INFORMATION info{};
  Handle file =
      OpenFile(root_->path, root_->final_path, name, FILE_APPEND_DATA, OPEN_EXISTING, &info);
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const bool journal = file.Ok() && info.nNumberOfLinks == 1;
  if (!journal) file.Reset();
  std::string carried;  // the lines of a journal from before it was kept private
  if (journal && size >= kMaxJournalBytes) {
    // Full: it becomes the old journal, and a new one begins.
    file.Reset();
    const std::wstring old = root_->path + L"\\" + WideName(std::string(kOldJournalName));
    if (!MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
  } else if (journal && !root_->journal_private) {
    // Found from before: its lines go on in a new journal made private (its own access list may
    // let others in).
    file.Reset();
    Handle before =
        OpenFile(root_->path, root_->final_path, name, GENERIC_READ, OPEN_EXISTING, &info);
    if (!before.Ok()) return;
    carried.resize(static_cast<size_t>(size));
    DWORD got = 0;
    if (!ReadFile(before.Get(), carried.data(), static_cast<DWORD>(carried.size()), &got,
                  nullptr)) {
      got = 0;
    }
    carried.resize(got);
  }
  if (!file.Ok()) {
    // Made aside and moved over whatever has the name: the move replaces a link itself.
    const std::wstring aside_name = name + L".new";
    const std::wstring aside = root_->path + L"\\" + aside_name;
    if (Exists(aside)) RemoveEntry(root_->path, root_->final_path, aside_name);
    // It holds what devices were sent: for its owner only.
    PSECURITY_DESCRIPTOR owner_only = OwnerOnlyDescriptor();
    if (owner_only == nullptr) return;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, owner_only, FALSE};
    Handle fresh = OpenFile(root_->path, root_->final_path, aside_name, FILE_APPEND_DATA,
                            CREATE_NEW, nullptr, &attributes);
    LocalFree(owner_only);
    if (!fresh.Ok()) return;
    const bool written =
        WriteAll(fresh.Get(), reinterpret_cast<const uint8_t*>(carried.data()), carried.size());
    fresh.Reset();
    if (!written || !MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      RemoveEntry(root_->path, root_->final_path, aside_name);
      return;
    }
    file = OpenFile(root_->path, root_->final_path, name, FILE_APPEND_DATA, OPEN_EXISTING, &info);
    if (!file.Ok() || info.nNumberOfLinks != 1) return;
  }
  root_->journal_private = true;
  std::string text(line);
  text.push_back('\n');
  WriteAll(file.Get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace kvr::sim
