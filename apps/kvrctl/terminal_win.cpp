// The Windows headers need this order.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "apps/kvrctl/terminal.h"
#include "runtime/text_win.h"

namespace kvrctl {

namespace {

// The console mode to put back when the user interrupts a prompt without echo. The console runs
// its control handler on a thread of its own, hence the atomics.
HANDLE g_input = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
std::atomic<bool> g_echo_off{false};
std::atomic<bool> g_soft_stop{false};  // inside a StopOnInterrupt section
std::atomic<bool> g_interrupted{false};
bool g_escapes = false;  // standard error took virtual-terminal mode

// Where a stream's text goes: a console gets it as UTF-16 through WriteConsoleW (whatever its code
// page), anything else the UTF-8 bytes through WriteFile. The text is held until a line is whole
// (or the stream is flushed), so that one write carries whole lines and never half a character.
class HandleOutput : public std::streambuf {
 public:
  explicit HandleOutput(HANDLE handle) : handle_(handle) {
    DWORD mode = 0;
    console_ = GetConsoleMode(handle, &mode) != 0;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    pending_ += traits_type::to_char_type(c);
    if (c == '\n' || pending_.size() >= kMaxPending) WriteUpTo(pending_.size(), lock);
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard lock(mutex_);
    pending_.append(text, static_cast<size_t>(count));
    const size_t end = pending_.rfind('\n');
    if (end != std::string::npos) {
      WriteUpTo(end + 1, lock);
    } else if (pending_.size() >= kMaxPending) {
      WriteUpTo(pending_.size(), lock);
    }
    return count;
  }
  int sync() override {
    std::lock_guard lock(mutex_);
    WriteUpTo(pending_.size(), lock);
    return 0;
  }

 private:
  static constexpr size_t kMaxPending = 64 * 1024;  // a line longer than this goes out in parts

  // Writes pending_[0, end); to a console a UTF-8 sequence cut at `end` waits for its rest.
  void WriteUpTo(size_t end, const std::lock_guard<std::mutex>&) {
    if (console_) end = WholeCharacters(end);
    if (end == 0) return;
    if (console_) {
      const std::wstring wide = kvr::Utf8ToWide(std::string_view(pending_.data(), end));
      for (size_t at = 0; at < wide.size();) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 16384));
        if (!WriteConsoleW(handle_, wide.data() + at, part, &written, nullptr) || written == 0) {
          break;
        }
        at += written;
      }
    } else {
      for (size_t at = 0; at < end;) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<size_t>(end - at, 1 << 20));
        if (!WriteFile(handle_, pending_.data() + at, part, &written, nullptr) || written == 0) {
          break;
        }
        at += written;
      }
    }
    pending_.erase(0, end);
  }

  // `end`, or less so that no UTF-8 sequence is cut (one that cannot be completed goes as it is).
  size_t WholeCharacters(size_t end) const {
    size_t start = end;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(pending_[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start == 0) return end;
    const auto lead = static_cast<unsigned char>(pending_[start - 1]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return end - (start - 1) < length ? start - 1 : end;
  }

  HANDLE handle_;
  bool console_ = false;
  std::mutex mutex_;
  std::string pending_;
};

// Standard output and error through HandleOutput. Made once and never freed: the streams are
// flushed at the very end of the program, after every other object is gone.
void ByWholeLines() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) std::cout.rdbuf(new HandleOutput(out));
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    std::cerr.rdbuf(new HandleOutput(err));
    // Written at each line end and at a flush, not after every piece.
    std::cerr.unsetf(std::ios_base::unitbuf);
  }
}

// Ctrl-C inside a StopOnInterrupt section, the first time, only asks the operations to stop.
// Anything else (a second Ctrl-C, Ctrl-Break, the console closing) puts the echo back, then the
// default handler ends the program.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT && g_soft_stop && !g_interrupted.exchange(true)) {
    static const char kNote[] =
        "\nkvrctl: interrupted: finishing the transfers under way (Ctrl-C again ends at once)\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kNote, sizeof kNote - 1, &written, nullptr);
    return TRUE;
  }
  if (g_echo_off) SetConsoleMode(g_input, g_saved_mode);
  return FALSE;
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::vector<std::string> PrepareProcess(int argc, char** argv) {
  // Plain bytes on standard output and error: UTF-8 text with LF line ends, no translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  ByWholeLines();
  // The progress line uses escape sequences where the console takes them (since Windows 10, when
  // asked to); an older one gets plain blanks instead.
  DWORD mode = 0;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(err, &mode)) {
    g_escapes = SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 &&
                GetConsoleMode(err, &mode) != 0 && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  InstallSignalDefaults();

  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  for (int i = 0; i < count; ++i) args.push_back(kvr::WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(kvr::Utf8ToWide(text));
}

bool StderrIsTerminal() {
  return IsConsole(STD_ERROR_HANDLE);
}

bool StderrTakesEscapes() {
  return g_escapes;
}

bool StdinIsTerminal() {
  return IsConsole(STD_INPUT_HANDLE);
}

std::string PromptSecret(const std::string& prompt) {
  std::cerr << prompt << ": " << std::flush;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD old_mode = 0;
  if (GetConsoleMode(input, &old_mode) == 0) {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cerr << "\n" << std::flush;
    return line;
  }
  g_input = input;
  g_saved_mode = old_mode;
  g_echo_off = true;
  SetConsoleMode(input, (old_mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                            ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  // The console gives the line as UTF-16, whatever the input code page.
  std::wstring line;
  wchar_t buffer[256];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(input, buffer, 256, &got, nullptr) || got == 0) break;
    line.append(buffer, got);
    if (line.find(L'\n') != std::wstring::npos || line.size() > 4096) break;
  }
  SetConsoleMode(input, old_mode);
  g_echo_off = false;
  const size_t end = line.find_first_of(L"\r\n");
  if (end != std::wstring::npos) line.resize(end);
  std::cerr << "\n" << std::flush;
  return kvr::WideToUtf8(line);
}

void InstallSignalDefaults() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool InterruptRequested() {
  return g_interrupted;
}

StopOnInterrupt::StopOnInterrupt() {
  g_soft_stop = true;
}

StopOnInterrupt::~StopOnInterrupt() {
  g_soft_stop = false;
}

}  // namespace kvrctl
