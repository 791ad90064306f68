// The simulated device's sockets and process on Windows: Winsock, WSAPoll (it reports readiness
// of accepted and listening sockets correctly; only failed outgoing connects are its weak spot,
// and the device makes none), the console's control handler.

// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cstdio>

#include "sim/sim_net.h"

namespace kvr::sim::net {

namespace {

IoStatus FromWsaError(int error) {
  switch (error) {
    case WSAEWOULDBLOCK:
      return IoStatus::kWouldBlock;
    case WSAEINTR:
      return IoStatus::kInterrupted;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENETRESET:
      return IoStatus::kPeerGone;
    case WSAEMFILE:
    case WSAENOBUFS:
      return IoStatus::kOutOfResources;
    default:
      return IoStatus::kFailed;
  }
}

SOCKET Handle(Socket socket) {
  return static_cast<SOCKET>(socket);
}

std::string ErrorText(int code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text != nullptr ? text : "", length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "error";
  return message + " (" + std::to_string(code) + ")";
}

volatile std::sig_atomic_t* g_stop = nullptr;

// Runs on a thread of the console's. Closing the console ends the process once this returns, so
// the serving loop (it looks at the flag at least every 100 ms) gets a moment to finish first.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (g_stop != nullptr) *g_stop = 1;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(500);
  }
  return TRUE;
}

std::string WideToUtf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

}  // namespace

bool Startup(std::string* error) {
  WSADATA data{};
  const int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) {
    if (error) *error = "Winsock: " + ErrorText(result);
    return false;
  }
  return true;
}

Socket Listen(const std::string& address, uint16_t port, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      addr.sin_addr.s_addr == htonl(INADDR_ANY)) {
    if (error) *error = "not a single IPv4 address: " + address;
    return kNoSocket;
  }
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    if (error) *error = "socket: " + ErrorText(WSAGetLastError());
    return kNoSocket;
  }
  // SO_REUSEADDR means something else on Windows (another program may take the port over); the
  // exclusive use is what keeps a second simulator off this address.
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
    if (error) {
      *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
               ErrorText(WSAGetLastError());
    }
    closesocket(s);
    return kNoSocket;
  }
  return static_cast<Socket>(s);
}

Accepted Accept(Socket listener) {
  Accepted a;
  sockaddr_in peer{};
  int len = sizeof peer;
  const SOCKET s = accept(Handle(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) {
    a.status = FromWsaError(WSAGetLastError());
    return a;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket takes the listener's non-blocking mode; said again to be sure.
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  a.socket = static_cast<Socket>(s);
  a.status = IoStatus::kOk;
  a.peer = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
  return a;
}

size_t Receive(Socket socket, uint8_t* buffer, size_t size, IoStatus* status) {
  const int n = recv(Handle(socket), reinterpret_cast<char*>(buffer),
                     static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n > 0) {
    *status = IoStatus::kOk;
    return static_cast<size_t>(n);
  }
  *status = n == 0 ? IoStatus::kPeerGone : FromWsaError(WSAGetLastError());
  return 0;
}

size_t Send(Socket socket, const uint8_t* data, size_t size, IoStatus* status) {
  const int n = send(Handle(socket), reinterpret_cast<const char*>(data),
                     static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n > 0) {
    *status = IoStatus::kOk;
    return static_cast<size_t>(n);
  }
  *status = n == 0 ? IoStatus::kPeerGone : FromWsaError(WSAGetLastError());
  return 0;
}

void Close(Socket socket) {
  if (socket != kNoSocket) closesocket(Handle(socket));
}

int Poll(std::vector<PollEntry>& entries, int timeout_ms) {
  if (entries.empty()) {
    // WSAPoll refuses an empty set; there is only time to let pass.
    Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
    return 0;
  }
  std::vector<WSAPOLLFD> fds;
  fds.reserve(entries.size());
  for (const PollEntry& e : entries) {
    WSAPOLLFD fd{};
    fd.fd = Handle(e.socket);
    fd.events = static_cast<SHORT>(POLLRDNORM | (e.want_write ? POLLWRNORM : 0));
    fds.push_back(fd);
  }
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (ready == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
    entries[i].writable = (fds[i].revents & POLLWRNORM) != 0;
  }
  return ready;
}

size_t ConnectionLimit(size_t) {
  return SIZE_MAX;  // sockets are not counted against a per-process descriptor limit
}

std::string UtcTimestamp() {
  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{utc.wYear},
                unsigned{utc.wMonth}, unsigned{utc.wDay}, unsigned{utc.wHour},
                unsigned{utc.wMinute}, unsigned{utc.wSecond}, unsigned{utc.wMilliseconds});
  return text;
}

void PrepareProcess(volatile std::sig_atomic_t* stop) {
  g_stop = stop;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace kvr::sim::net
