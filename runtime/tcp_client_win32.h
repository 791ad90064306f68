#pragma once
// The TCP client port on a non-blocking Winsock socket. Every wait (connect, write, data) runs the
// event loop with a deadline of its own, so timers and input keep being handled; on an
// EventLoopWin32 the socket's network events wake the wait at once. The socket's state is read
// with select(): a failed connect shows in the except set. IPv4 only: the host is dotted text.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/tcp_client.h"

namespace kvr {

class EventLoopWin32;

class TcpClientWin32 : public TcpClient {
 public:
  // Longest time Write waits for the system to take the bytes.
  static constexpr int kWriteTimeoutMs = 30000;

  explicit TcpClientWin32(EventLoop& loop);
  ~TcpClientWin32() override;
  TcpClientWin32(const TcpClientWin32&) = delete;
  TcpClientWin32& operator=(const TcpClientWin32&) = delete;

  bool Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* error) override;
  bool Write(const uint8_t* data, size_t size, std::string* error) override;
  bool InputBufferIsEmpty() override;
  void CheckForDataOnSource(int ms) override;
  bool ReadAvailable(int wait_ms, std::vector<uint8_t>* out, std::string* error) override;
  void ClearInput() override;
  void Disconnect() override;
  bool IsConnected() override;

 private:
  // Moves what the system holds for the socket into the input buffer without waiting; notes the
  // peer's close or a failure.
  void Drain();
  // Waits up to `ms` until more than `have` bytes are buffered or the connection has ended.
  void WaitForMoreThan(size_t have, int ms);
  void CloseSocket();
  bool SocketOpen() const { return socket_ != INVALID_SOCKET && !ended_; }
  std::string ErrorText() const;

  EventLoop& loop_;
  EventLoopWin32* win32_loop_;  // the same loop when it is one, for its wake handles
  bool winsock_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  WSAEVENT event_ = WSA_INVALID_EVENT;
  std::vector<uint8_t> input_;
  // Open from a successful Connect until Disconnect, whatever the peer does meanwhile.
  bool connected_ = false;
  // The peer closed or the connection failed; `error_` is 0 for an orderly close.
  bool ended_ = false;
  int error_ = 0;
};

// The text a connection failure shows, for a Winsock error code (0: the peer closed in order).
std::string TcpErrorText(int code);

}  // namespace kvr
