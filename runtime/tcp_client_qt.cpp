/*
 * Runs each TcpClient operation by starting it on a QTcpSocket and then letting the event loop
 * work until the socket reaches the state wanted or the time is up. Two views of the connection
 * are kept apart: `connected_` is the caller's, from a successful Connect to Disconnect, while
 * SocketOpen follows the socket and drops when the peer goes. Failures arrive through the error
 * signal and stay recorded for ErrorText until the next Connect resets them. Received bytes wait
 * in the socket's own buffer.
 */
#include "runtime/tcp_client_qt.h"
#include "runtime/toolkit.h"

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace kvr {

using namespace tcp_text;

TcpClientQt::TcpClientQt(EventLoop& loop) : loop_(loop), socket_(std::make_unique<QTcpSocket>()) {
  // Devices sit on the local network; a proxy configured for the web never applies.
  socket_->setProxy(QNetworkProxy::NoProxy);
  // An orderly close by the peer is reported through this signal too, as RemoteHostClosedError, so
  // `failed_` covers more than faults.
  QObject::connect(socket_.get(), &QAbstractSocket::errorOccurred, socket_.get(),
                   [this](QAbstractSocket::SocketError e) {
                     failed_ = true;
                     error_ = e;
                     error_text_ = socket_->errorString();
                   });
}

TcpClientQt::~TcpClientQt() {
  // No events from a dying client: the handlers may belong to objects already gone.
  QObject::disconnect(socket_.get(), nullptr, nullptr, nullptr);
  socket_->abort();
}

bool TcpClientQt::SocketOpen() const {
  return socket_->state() == QAbstractSocket::ConnectedState;
}

std::string TcpClientQt::ErrorText() const {
  switch (error_) {
    case QAbstractSocket::ConnectionRefusedError:
      return kRefused;
    case QAbstractSocket::SocketTimeoutError:
      return kTimedOut;
    case QAbstractSocket::RemoteHostClosedError:
      return kClosedGracefully;
    default:
      break;
  }
  if (!error_text_.isEmpty()) return error_text_.toStdString();
  return "Socket error";
}

bool TcpClientQt::Connect(const std::string& host, uint16_t port, int timeout_ms,
                          std::string* error) {
  if (connected_) {
    if (error) *error = kAlreadyConnected;
    return false;
  }
  socket_->abort();  // also empties whatever an earlier connection left in the buffers
  // A failure left from the last connection would end the wait below at its first test and give
  // the wrong cause.
  failed_ = false;
  error_ = QAbstractSocket::UnknownSocketError;
  error_text_.clear();

  QHostAddress address;
  // Only parses, with no name lookup: a host name and an IPv6 address such as "::1" are refused
  // alike.
  if (!address.setAddress(QString::fromStdString(host)) ||
      address.protocol() != QAbstractSocket::IPv4Protocol) {
    if (error) *error = kHostNotFound + host;
    return false;
  }
  socket_->connectToHost(address, port);
  loop_.ProcessEventsFor(timeout_ms, [this] { return failed_ || SocketOpen(); });
  if (!SocketOpen()) {
    if (error) *error = failed_ ? ErrorText() : kTimedOut;
    // Drops an attempt still under way, which could otherwise open after the caller was told it
    // failed.
    socket_->abort();
    return false;
  }
  // Frames are small and wanted at once.
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Set before the event, so that a handler may already write.
  connected_ = true;
  FireConnected();
  return true;
}

bool TcpClientQt::Write(const uint8_t* data, size_t size, std::string* error) {
  if (!connected_ || !SocketOpen()) {
    if (error) *error = connected_ && failed_ ? ErrorText() : kNotConnected;
    return false;
  }
  if (size == 0) return true;
  const qint64 taken =
      socket_->write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  if (taken != static_cast<qint64>(size)) {
    if (error) *error = failed_ ? ErrorText() : socket_->errorString().toStdString();
    return false;
  }
  // Sends what the system takes at once; the wait below is only for a rest.
  socket_->flush();
  if (socket_->bytesToWrite() > 0) {
    loop_.ProcessEventsFor(kWriteTimeoutMs,
                           [this] { return socket_->bytesToWrite() == 0 || !SocketOpen(); });
  }
  // No bytes waiting does not prove they were sent, so a connection that failed and closed is
  // refused even then.
  if (socket_->bytesToWrite() > 0 || (failed_ && !SocketOpen())) {
    if (error) *error = failed_ ? ErrorText() : kWriteTimedOut;
    return false;
  }
  return true;
}

bool TcpClientQt::InputBufferIsEmpty() {
  return socket_->bytesAvailable() == 0;
}

void TcpClientQt::WaitForMoreThan(qint64 have, int ms) {
  if (!SocketOpen()) return;
  loop_.ProcessEventsFor(
      ms, [this, have] { return socket_->bytesAvailable() > have || !SocketOpen(); });
}

void TcpClientQt::CheckForDataOnSource(int ms) {
  if (!connected_) return;
  // Bytes already buffered do not end the wait: with 20 there, it ends at the 21st, on a close or
  // after `ms`.
  WaitForMoreThan(socket_->bytesAvailable(), ms);
}

bool TcpClientQt::ReadAvailable(int wait_ms, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  if (!connected_) {
    if (error) *error = kNotConnected;
    return false;
  }
  WaitForMoreThan(socket_->bytesAvailable(), wait_ms);
  // Bytes that came before the peer closed are still its answer; only an empty buffer on a
  // closed connection is a failure.
  if (socket_->bytesAvailable() == 0 && !SocketOpen()) {
    if (error) *error = failed_ ? ErrorText() : kClosedGracefully;
    return false;
  }
  // May be empty: true with no bytes means that nothing came in time while the connection stayed
  // open.
  const QByteArray bytes = socket_->readAll();
  out->assign(reinterpret_cast<const uint8_t*>(bytes.constData()),
              reinterpret_cast<const uint8_t*>(bytes.constData()) + bytes.size());
  return true;
}

void TcpClientQt::ClearInput() {
  if (socket_->bytesAvailable() > 0) socket_->readAll();
}

void TcpClientQt::Disconnect() {
  if (SocketOpen()) socket_->disconnectFromHost();
  // Ends at once a close that disconnectFromHost holds back for unsent bytes; those are dropped.
  socket_->abort();
  if (!connected_) return;
  // Cleared first, so a handler that calls Disconnect again does not fire a second event.
  connected_ = false;
  FireDisconnected();
}

bool TcpClientQt::IsConnected() {
  // Still true after the peer has closed: Disconnect must come before Connect is accepted again.
  return connected_;
}

std::unique_ptr<TcpClient> MakeTcpClient(EventLoop& loop) {
  return std::make_unique<TcpClientQt>(loop);
}

}  // namespace kvr
