#include "shell_win/save_file_win32.h"

#include <commdlg.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "runtime/text_win.h"

namespace kvr {
namespace {

// The longest path the system's file functions take, in UTF-16 units.
constexpr DWORD kMaxPathUnits = 32768;

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// A name for the new file beside the target, unused by this process before.
std::wstring TemporaryBeside(const std::wstring& target) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.find_last_of(L'\\');
  const std::wstring folder =
      slash == std::wstring::npos ? std::wstring() : target.substr(0, slash);
  return folder + L"\\.kvr-save-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L".tmp";
}

}  // namespace

std::wstring FileSystemPathWin32(const std::wstring& path) {
  if (path.empty() || path.size() >= kMaxPathUnits) return {};
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  std::vector<wchar_t> full(kMaxPathUnits, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), kMaxPathUnits, full.data(), nullptr);
  if (length == 0 || length >= kMaxPathUnits) return {};
  std::wstring absolute(full.data(), length);
  // Room for the temporary file's name beside it.
  if (absolute.size() + 40 < MAX_PATH) return absolute;
  if (absolute.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

bool SaveWholeFileWin32(const std::string& utf8_path, const std::string& bytes) {
  const std::wstring target = FileSystemPathWin32(Utf8ToWide(utf8_path));
  if (target.empty() || target.back() == L'\\') return false;
  // A read-only file is not replaced. (MoveFileExW refuses it on Windows; wine replaces it.)
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return false;
  }
  const std::wstring temporary = TemporaryBeside(target);
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file, bytes) && FlushFileBuffers(file);
  const bool closed = CloseHandle(file);
  if (written && closed &&
      MoveFileExW(temporary.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temporary.c_str());
  return false;
}

std::optional<std::string> AskSavePathWin32(HWND owner, const std::string& title,
                                            const std::string& default_name) {
  static constexpr wchar_t kFilter[] = L"CSV files (*.csv)\0*.csv\0";
  const std::wstring caption = Utf8ToWide(title);
  // Long paths are allowed for; the dialog answers FNERR_BUFFERTOOSMALL beyond this.
  std::vector<wchar_t> path(kMaxPathUnits, L'\0');
  const std::wstring initial = Utf8ToWide(default_name);
  initial.copy(path.data(), std::min<size_t>(initial.size(), path.size() - 1));
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = kFilter;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
  dialog.lpstrDefExt = L"csv";
  dialog.Flags =
      OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) return std::nullopt;
  return WideToUtf8(path.data());
}

}  // namespace kvr
