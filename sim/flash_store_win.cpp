// The flash directory on Windows. Device paths hold only letters, digits, '.', '_' and '-', so
// no drive letter, "\\", ':' stream or "\\?\" prefix can reach a path here; names Windows would
// take for a device or change (CON, NUL.txt, "a.") are refused before anything is opened.
//
// Every folder on the way from the flash directory to a file is opened as itself (never through
// a reparse point: a symbolic link or junction found on the way makes the operation fail) and
// kept open without delete sharing until the operation ends, so no folder on the way can be
// renamed or replaced by a link in the meantime. Files are opened without following reparse
// points either, and only a plain file on disk is read or appended to.

// The Windows headers need this order.
// clang-format off
#include <windows.h>
// clang-format on

#include <filesystem>
#include <system_error>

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

// A file opened as itself (never through a reparse point); only a plain file on disk is kept.
Handle OpenFile(const std::wstring& path, DWORD access, DWORD disposition,
                BY_HANDLE_FILE_INFORMATION* info = nullptr) {
  Handle h(CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (KindOf(h, info) != Kind::kFile) return Handle();
  return h;
}

// The folders from the flash directory down to the one that holds the last component, held open.
struct Walk {
  std::vector<Handle> held;
  std::wstring folder;  // the path of the last one
};

bool WalkTo(const std::wstring& root, const std::vector<std::string>& parts, bool create,
            Walk* walk) {
  walk->folder = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::wstring next = walk->folder + L"\\" + WideName(parts[i]);
    if (create) CreateDirectoryW(next.c_str(), nullptr);
    Handle h = OpenFolder(next, false);
    if (!h.Ok()) return false;
    walk->held.push_back(std::move(h));
    walk->folder = next;
  }
  return true;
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
  Handle handle;  // held for the store's life: the flash directory stays where it is
};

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
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  root_.reset(new Directory{std::move(path), std::move(h)});
}

FlashStore::~FlashStore() = default;

std::optional<Bytes> FlashStore::Read(std::string_view device_path) const {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return std::nullopt;
  Walk walk;
  if (!WalkTo(root_->path, *parts, false, &walk)) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  Handle file =
      OpenFile(walk.folder + L"\\" + WideName(parts->back()), GENERIC_READ, OPEN_EXISTING, &info);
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
  if (!WalkTo(root_->path, *parts, true, &walk)) return false;
  const std::wstring path = walk.folder + L"\\" + WideName(parts->back());
  const std::wstring aside = path + L".part";
  // The file is always created new, so nothing found under the aside name is ever written
  // through: a plain file there (left by a cut write, or a hard link to a file elsewhere) is
  // removed first; anything else (a link, a folder) makes the write fail.
  const DWORD attributes = GetFileAttributesW(aside.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    DeleteFileW(aside.c_str());
  }
  Handle file(CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Ok()) return false;
  bool ok = KindOf(file) == Kind::kFile && WriteAll(file.Get(), data.data(), data.size());
  file.Reset();
  // Replacing a link under the final name replaces the link, not what it points at.
  ok = ok && MoveFileExW(aside.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) DeleteFileW(aside.c_str());
  return ok;
}

bool FlashStore::Remove(std::string_view device_path) {
  const auto parts = SplitDevicePath(device_path);
  if (!parts || !root_) return false;
  Walk walk;
  if (!WalkTo(root_->path, *parts, false, &walk)) return false;
  // Removes a link itself, never what it points at; refuses a folder.
  return DeleteFileW((walk.folder + L"\\" + WideName(parts->back())).c_str()) != 0;
}

void FlashStore::RemoveFilesIn(std::string_view device_dir) {
  auto parts = SplitDevicePath(device_dir);
  if (!parts || !root_) return;
  parts->push_back("x");  // WalkTo opens every component but the last
  Walk walk;
  if (!WalkTo(root_->path, *parts, false, &walk)) return;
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
    const std::wstring path = walk.folder + L"\\" + name;
    if (linked_folder) {
      RemoveDirectoryW(path.c_str());  // the link only
    } else {
      DeleteFileW(path.c_str());
    }
  }
}

void FlashStore::AppendJournal(std::string_view line) {
  if (!root_) return;
  const std::wstring path = root_->path + L"\\" + WideName(std::string(kJournalName));
  // Only a plain file with no other name is the journal; a hard link someone planted under its
  // name (or a link, a folder) is taken away and a new journal begun.
  BY_HANDLE_FILE_INFORMATION info{};
  Handle file = OpenFile(path, FILE_APPEND_DATA, OPEN_EXISTING, &info);
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (file.Ok() && info.nNumberOfLinks == 1 && size >= kMaxJournalBytes) {
    // Full: it becomes the old journal, and a new one begins.
    file.Reset();
    const std::wstring old = root_->path + L"\\" + WideName(std::string(kOldJournalName));
    if (!MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
  }
  if (!file.Ok() || info.nNumberOfLinks != 1) {
    file.Reset();
    if (Exists(path) && !DeleteFileW(path.c_str())) return;
    file = OpenFile(path, FILE_APPEND_DATA, CREATE_NEW);
    if (!file.Ok()) return;
  }
  std::string text(line);
  text.push_back('\n');
  WriteAll(file.Get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace kvr::sim
