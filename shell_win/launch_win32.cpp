// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "shell_win/launch_win32.h"

#include <fcntl.h>
#include <io.h>

#include "runtime/text_win.h"

namespace kvr {

namespace {

bool HasUsableHandle(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::vector<std::string> CommandLineArgs() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(argv[i]));
  LocalFree(argv);
  return args;
}

bool AttachParentConsole() {
  const bool had_out = HasUsableHandle(STD_OUTPUT_HANDLE);
  const bool had_err = HasUsableHandle(STD_ERROR_HANDLE);
  if (!(had_out && had_err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    // Only the streams the parent left unset go to its console.
    if (!had_out && std::freopen("CONOUT$", "w", stdout) != nullptr) {
      std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (!had_err && std::freopen("CONOUT$", "w", stderr) != nullptr) {
      std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
    SetConsoleOutputCP(CP_UTF8);
  }
  // UTF-8 goes out as it is, with LF line ends, as on Linux.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return HasUsableHandle(STD_ERROR_HANDLE);
}

std::string MirrorLine(std::string_view tag, std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(tag.size() + line.size() + 4);
  text += '[';
  text += tag;
  text += "] ";
  for (const char ch : line) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      text += "\\x";
      text += kHex[b >> 4];
      text += kHex[b & 0x0F];
    } else {
      text += ch;
    }
  }
  text += '\n';
  return text;
}

std::unique_ptr<LogMirrorWin32> LogMirrorWin32::ToFile(const std::string& utf8_path) {
  // The wide name, so that any file name works whatever the system's code page.
  std::FILE* file = _wfopen(Utf8ToWide(utf8_path).c_str(), L"ab");
  return std::unique_ptr<LogMirrorWin32>(new LogMirrorWin32(file, true));
}

std::unique_ptr<LogMirrorWin32> LogMirrorWin32::ToStream(std::FILE* out) {
  return std::unique_ptr<LogMirrorWin32>(new LogMirrorWin32(out, false));
}

LogMirrorWin32::~LogMirrorWin32() {
  if (owned_ && out_ != nullptr) std::fclose(out_);
}

void LogMirrorWin32::Write(std::string_view tag, std::string_view line) {
  if (out_ == nullptr) return;
  const std::string text = MirrorLine(tag, line);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace kvr
