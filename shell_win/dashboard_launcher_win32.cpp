#include "shell_win/dashboard_launcher_win32.h"

#include <algorithm>
#include <utility>

#include "runtime/text_win.h"

namespace kvr {
namespace {

constexpr DWORD kMaxPathUnits = 32768;

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring OwnFolder() {
  std::vector<wchar_t> path(kMaxPathUnits, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kMaxPathUnits);
  if (length == 0 || length >= kMaxPathUnits) return {};
  std::wstring own(path.data(), length);
  const size_t slash = own.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : own.substr(0, slash);
}

std::wstring SearchOnPath(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) return {};
  std::vector<wchar_t> folders(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"PATH", folders.data(), needed);
  if (got == 0 || got >= needed) return {};
  std::vector<wchar_t> found(kMaxPathUnits, L'\0');
  const DWORD length =
      SearchPathW(folders.data(), name, nullptr, kMaxPathUnits, found.data(), nullptr);
  if (length == 0 || length >= kMaxPathUnits) return {};
  std::wstring path(found.data(), length);
  return IsFile(path) ? path : std::wstring();
}

void CloseIf(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

}  // namespace

std::string FindKvrctlWin32() {
  const std::wstring folder = OwnFolder();
  if (!folder.empty()) {
    const std::wstring beside = folder + L"\\kvrctl.exe";
    if (IsFile(beside)) return WideToUtf8(beside);
  }
  return WideToUtf8(SearchOnPath(L"kvrctl.exe"));
}

std::wstring QuoteArgumentWin32(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  // Inside quotes, backslashes are literal unless they come before a quote: then each one is
  // doubled, and the quote itself escaped.
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote, too.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring CommandLineWin32(std::wstring_view program,
                              const std::vector<std::string>& arguments) {
  std::wstring line = L"\"";
  line += program;
  line += L'"';
  for (const std::string& argument : arguments) {
    line += L' ';
    line += QuoteArgumentWin32(Utf8ToWide(argument));
  }
  return line;
}

DashboardLauncherWin32::DashboardLauncherWin32(EventLoop& loop, UrlOpener& url,
                                               std::function<void(const std::string&)> on_error,
                                               DashboardPageOpener::PageMaker make_page)
    : page_(url, std::move(make_page)), on_error_(std::move(on_error)), timer_(loop.CreateTimer()) {
  timer_->SetInterval(kPollMs);
  timer_->SetCallback([this] { Poll(); });
}

DashboardLauncherWin32::~DashboardLauncherWin32() {
  Stop();
}

bool DashboardLauncherWin32::Running() const {
  return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

DWORD DashboardLauncherWin32::ProcessId() const {
  return Running() ? process_id_ : 0;
}

void DashboardLauncherWin32::Open(const std::string& program_name,
                                  const std::vector<std::string>& arguments) {
  if (Running()) {
    if (!Url().empty()) OpenPage(Url());
    return;
  }
  Stop();
  const std::string program = program_name.empty() ? FindKvrctlWin32() : program_name;
  if (program.empty()) {
    on_error_(kDashboardNotFound);
    return;
  }
  watch_.Reset();
  if (!Start(Utf8ToWide(program), arguments)) {
    CloseChild();
    on_error_(kDashboardNotStarted);
    return;
  }
  timer_->Start();
}

bool DashboardLauncherWin32::Start(const std::wstring& program,
                                   const std::vector<std::string>& arguments) {
  // Only the handles meant for the child are inheritable, and only while it is made (the program
  // has one thread that makes children).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  output_ = read_end;
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
  HANDLE error = nullptr;
  if (CreatePipe(&errors_, &error, &inherit, 0)) {
    SetHandleInformation(errors_, HANDLE_FLAG_INHERIT, 0);
  } else {
    errors_ = nullptr;
    error = nullptr;
  }
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
  startup.hStdOutput = write_end;
  startup.hStdError = error;
  std::wstring line = CommandLineWin32(program, arguments);
  PROCESS_INFORMATION child{};
  // Made suspended, so that it is in its job before it runs a single instruction.
  const BOOL made =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &child);
  // The child holds its own copies now; with the parent's write end closed, the pipe breaks when
  // the child ends.
  CloseHandle(write_end);
  CloseIf(error);
  CloseIf(input);
  if (!made) return false;
  process_ = child.hProcess;
  process_id_ = child.dwProcessId;

  job_ = CreateJobObjectW(nullptr, nullptr);
  if (job_ != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job_, process_)) {
      // Windows 7 puts no job inside another: a program started inside a job runs its child
      // without one, and Stop (at the latest when the launcher goes) still ends it.
      CloseIf(job_);
    }
  }
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);
  return true;
}

std::string DashboardLauncherWin32::ReadAvailable(HANDLE& pipe) {
  std::string more;
  while (pipe != nullptr && more.size() < kMaxReadPerPoll) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      CloseIf(pipe);  // broken: the child closed its output or ended
      break;
    }
    if (available == 0) break;
    const DWORD want =
        std::min<DWORD>(available, kMaxReadPerPoll - static_cast<DWORD>(more.size()));
    const size_t at = more.size();
    more.resize(at + want);
    DWORD got = 0;
    if (!ReadFile(pipe, more.data() + at, want, &got, nullptr)) {
      more.resize(at);
      CloseIf(pipe);
      break;
    }
    more.resize(at + got);
  }
  return more;
}

void DashboardLauncherWin32::ReadErrors() {
  const std::string more = ReadAvailable(errors_);
  if (more.empty()) return;
  watch_.Errors(more);
  // The server's request log goes where the program's own errors go, when it has somewhere.
  HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
  if (own != nullptr && own != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(own, more.data(), static_cast<DWORD>(more.size()), &written, nullptr);
  }
}

void DashboardLauncherWin32::OpenPage(const std::string& url) {
  const std::string error = page_.Open(url);
  if (!error.empty()) on_error_(error);
}

void DashboardLauncherWin32::Poll() {
  // A box shown from a callback below runs the loop, whose ticks come back here.
  if (polling_ || process_ == nullptr) return;
  polling_ = true;
  ReadErrors();
  std::string more = ReadAvailable(output_);
  const bool ended = WaitForSingleObject(process_, 0) != WAIT_TIMEOUT;
  if (ended) {
    // What it wrote before it ended (the pipes hold it; the loops are bounded by what was read).
    for (std::string rest = ReadAvailable(output_); !rest.empty(); rest = ReadAvailable(output_)) {
      more += rest;
      if (more.size() > 4 * kMaxReadPerPoll) break;
    }
    for (int i = 0; i < 4 && errors_ != nullptr; ++i) ReadErrors();
  }
  const DashboardOutputWatch::Step step = watch_.Output(more);
  if (!step.open_url.empty()) OpenPage(step.open_url);
  if (!step.error.empty()) {
    on_error_(step.error);
    polling_ = false;
    Stop();
    return;
  }
  if (ended) {
    // Ended by itself (Stop closes the child before a tick could see it end).
    timer_->Stop();
    CloseChild();
    const std::string error = watch_.Ended();
    polling_ = false;
    if (!error.empty()) on_error_(error);
    return;
  }
  polling_ = false;
}

void DashboardLauncherWin32::Stop() {
  timer_->Stop();
  if (process_ != nullptr) {
    // A child without a console or window has no polite way to be asked to end on Windows (no
    // signal, no Ctrl-C it would get, no window to close), so it is ended outright: the server
    // keeps nothing that needs saving.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, static_cast<DWORD>(kDashboardStopWaitMs));
    }
  }
  CloseChild();
  watch_.Reset();
}

void DashboardLauncherWin32::CloseChild() {
  page_.Close();
  CloseIf(output_);
  CloseIf(errors_);
  CloseIf(process_);
  CloseIf(job_);  // ends whatever the child started in its job, too
  process_id_ = 0;
}

}  // namespace kvr
