#pragma once
// The TCP client port on QTcpSocket. Every wait (connect, write, data) runs the event loop with a
// deadline of its own, never one of QAbstractSocket's blocking waitFor* calls, so timers and input
// keep being handled. IPv4 only: the host is dotted text.

#include <QAbstractSocket>
#include <QString>
#include <memory>

#include "runtime/event_loop.h"
#include "runtime/tcp_client.h"

class QTcpSocket;

namespace kvr {

class TcpClientQt : public TcpClient {
 public:
  // Longest time Write waits for the system to take the bytes.
  static constexpr int kWriteTimeoutMs = 30000;

  // `loop` must be one that runs Qt's events (EventLoopQt): the socket moves only then.
  explicit TcpClientQt(EventLoop& loop);
  ~TcpClientQt() override;
  TcpClientQt(const TcpClientQt&) = delete;
  TcpClientQt& operator=(const TcpClientQt&) = delete;

  bool Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* error) override;
  bool Write(const uint8_t* data, size_t size, std::string* error) override;
  bool InputBufferIsEmpty() override;
  void CheckForDataOnSource(int ms) override;
  bool ReadAvailable(int wait_ms, std::vector<uint8_t>* out, std::string* error) override;
  void ClearInput() override;
  void Disconnect() override;
  bool IsConnected() override;

 private:
  // Waits up to `ms` until more than `have` bytes are buffered or the connection has ended.
  void WaitForMoreThan(qint64 have, int ms);
  bool SocketOpen() const;
  std::string ErrorText() const;

  EventLoop& loop_;
  std::unique_ptr<QTcpSocket> socket_;
  // Open from a successful Connect until Disconnect, whatever the peer does meanwhile.
  bool connected_ = false;
  bool failed_ = false;
  QAbstractSocket::SocketError error_ = QAbstractSocket::UnknownSocketError;
  QString error_text_;
};

}  // namespace kvr
