#pragma once
// What the simulated device needs from the system's sockets, and the process around it: one
// listening TCP socket, non-blocking connections, a poll over all of them, a wall clock for the
// journal, stop requests from the console or signals, and the program's arguments. One file per
// system (sim_net_posix.cpp, sim_net_win.cpp), chosen by the build.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvr::sim::net {

// A socket; kNoSocket when there is none. Wide enough for a Winsock SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

enum class IoStatus {
  kOk,
  kWouldBlock,      // nothing to read, no room to write, nobody waiting to connect
  kInterrupted,     // try again at once
  kPeerGone,        // closed or reset by the other side
  kOutOfResources,  // no descriptor or buffer for a new connection
  kAborted,         // a connection that went away before it was accepted
  kFailed,
};

// Starts the socket library where the system needs that; false when it cannot.
bool Startup(std::string* error);

// A non-blocking socket listening on exactly `address` (dotted IPv4, never the wildcard) and
// `port`, or kNoSocket with `error` set.
Socket Listen(const std::string& address, uint16_t port, std::string* error);

struct Accepted {
  Socket socket = kNoSocket;
  IoStatus status = IoStatus::kFailed;
  std::string peer;  // "A.B.C.D:port"
};
// The next waiting connection, non-blocking, with Nagle off.
Accepted Accept(Socket listener);

// Bytes read (> 0), or 0 with `status` saying why (kPeerGone for an orderly close too).
size_t Receive(Socket socket, uint8_t* buffer, size_t size, IoStatus* status);
// Bytes written (> 0), or 0 with `status` saying why. Never raises a signal.
size_t Send(Socket socket, const uint8_t* data, size_t size, IoStatus* status);
void Close(Socket socket);

struct PollEntry {
  Socket socket = kNoSocket;
  bool want_write = false;
  bool readable = false;  // also set for a hang-up or an error: a read tells which
  bool writable = false;
};
// Waits up to `timeout_ms` for any entry to be ready (every entry is asked to be readable).
// Answers the number ready, 0 on time-out, -1 when the wait itself failed (not interrupted).
int Poll(std::vector<PollEntry>& entries, int timeout_ms);

// How many connections may be open at once, keeping `reserve` descriptors for files; SIZE_MAX
// when the system sets no limit of that kind.
size_t ConnectionLimit(size_t reserve);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string UtcTimestamp();

// Readies the process to serve: `*stop` becomes 1 when the user or the system asks the program to
// end (SIGINT or SIGTERM; Ctrl-C, Ctrl-Break or the console closing on Windows), a write to a
// vanished peer is an error instead of a signal, and large transfer buffers go back to the system
// when freed.
void PrepareProcess(volatile std::sig_atomic_t* stop);

// The program's arguments as UTF-8, whatever code page the system handed them in. Also makes
// standard output and error write bytes as they are: LF line ends on every system.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace kvr::sim::net
