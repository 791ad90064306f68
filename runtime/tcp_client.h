#pragma once
// A blocking TCP client in the manner of the window framework's socket component. Its waits keep
// the event loop running. One client per window; one connection at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvr {

// What a client says, the same on every back end (as the socket component says it).
namespace tcp_text {
inline constexpr char kNotConnected[] = "Not Connected";
inline constexpr char kClosedGracefully[] = "Connection Closed Gracefully.";
inline constexpr char kAlreadyConnected[] = "Already connected.";
inline constexpr char kHostNotFound[] = "Host not found: ";  // followed by the host text
inline constexpr char kRefused[] = "Connection refused";
inline constexpr char kTimedOut[] = "Connection timed out";
inline constexpr char kWriteTimedOut[] = "Write timed out";
}  // namespace tcp_text

class TcpClient {
 public:
  virtual ~TcpClient() = default;
  // Opens a connection within `timeout_ms`. On failure answers false and a description of the
  // failure in `error`. The connected event fires on success.
  virtual bool Connect(const std::string& host, uint16_t port, int timeout_ms,
                       std::string* error) = 0;
  // Sends all bytes. False with a description on failure.
  virtual bool Write(const uint8_t* data, size_t size, std::string* error) = 0;
  // Whether received bytes wait in the input buffer.
  virtual bool InputBufferIsEmpty() = 0;
  // Waits up to `ms` for data and moves what arrives into the input buffer.
  virtual void CheckForDataOnSource(int ms) = 0;
  // Waits up to `wait_ms` for further data, then takes every byte in the input buffer. Answers
  // false with a description when nothing could be read because the connection failed.
  virtual bool ReadAvailable(int wait_ms, std::vector<uint8_t>* out, std::string* error) = 0;
  virtual void ClearInput() = 0;
  // Closes the connection; the disconnected event fires if it was open.
  virtual void Disconnect() = 0;
  virtual bool IsConnected() = 0;

  void SetConnectedHandler(std::function<void()> f) { on_connected_ = std::move(f); }
  void SetDisconnectedHandler(std::function<void()> f) { on_disconnected_ = std::move(f); }

 protected:
  void FireConnected() {
    if (on_connected_) on_connected_();
  }
  void FireDisconnected() {
    if (on_disconnected_) on_disconnected_();
  }

 private:
  std::function<void()> on_connected_;
  std::function<void()> on_disconnected_;
};

}  // namespace kvr
