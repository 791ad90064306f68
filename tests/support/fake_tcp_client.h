#pragma once
// A TCP client whose peers are scripted, one script per connection, on virtual time. Records
// every connection and the bytes written on it.

#include <deque>
#include <string>
#include <vector>

#include "runtime/tcp_client.h"
#include "tests/support/virtual_event_loop.h"

namespace kvr::testing {

struct FakePeer {
  bool refuse = false;  // the connection attempt fails
  std::string refuse_error = "Socket Error # 10061\nConnection refused.";
  int connect_delay_ms = 0;
  // Reply pieces: (ms after the first write, bytes).
  std::vector<std::pair<int, std::vector<uint8_t>>> reply;
  // Peer closes its side this many ms after the first write (-1: never).
  int close_after_ms = -1;
  bool write_fails = false;
  std::string write_error = "Socket Error # 10054\nConnection reset by peer.";
};

class FakeTcpClient : public TcpClient {
 public:
  struct Connection {
    std::string host;
    uint16_t port = 0;
    std::vector<uint8_t> written;
    std::vector<size_t> write_sizes;
  };

  explicit FakeTcpClient(VirtualEventLoop& loop) : loop_(loop) {}

  // Queues the peer for the next connection. Without a script, connections are refused.
  void Script(FakePeer peer) { scripts_.push_back(std::move(peer)); }
  // A peer that answers `reply` in one piece after `delay_ms`.
  void ScriptReply(std::vector<uint8_t> reply, int delay_ms = 5) {
    FakePeer p;
    p.reply.push_back({delay_ms, std::move(reply)});
    Script(std::move(p));
  }
  // A peer that accepts and reads but never answers (data connections of transfers).
  void ScriptSink() { Script(FakePeer{}); }

  bool Connect(const std::string& host, uint16_t port, int timeout_ms,
               std::string* error) override {
    FakePeer peer;
    if (scripts_.empty()) {
      peer.refuse = true;
    } else {
      peer = std::move(scripts_.front());
      scripts_.pop_front();
    }
    connections.push_back({host, port, {}, {}});
    ++connect_attempts;
    loop_.ProcessEventsFor(std::min(peer.connect_delay_ms, timeout_ms));
    if (peer.refuse || peer.connect_delay_ms > timeout_ms) {
      if (error) *error = peer.refuse_error;
      return false;
    }
    peer_ = std::move(peer);
    connected_ = true;
    peer_closed_ = false;
    first_write_ = -1;
    next_piece_ = 0;
    input_.clear();
    FireConnected();
    return true;
  }

  bool Write(const uint8_t* data, size_t size, std::string* error) override {
    if (!connected_ || peer_.write_fails) {
      if (error) *error = peer_.write_error;
      return false;
    }
    if (first_write_ < 0) first_write_ = loop_.NowMs();
    connections.back().written.insert(connections.back().written.end(), data, data + size);
    connections.back().write_sizes.push_back(size);
    return true;
  }

  bool InputBufferIsEmpty() override {
    Pump();
    return input_.empty();
  }

  void CheckForDataOnSource(int ms) override {
    const int64_t end = loop_.NowMs() + ms;
    while (loop_.NowMs() < end) {
      Pump();
      if (!input_.empty()) return;
      int64_t next = end;
      if (first_write_ >= 0 && next_piece_ < peer_.reply.size()) {
        next = std::min<int64_t>(next, first_write_ + peer_.reply[next_piece_].first);
      }
      loop_.ProcessEventsFor(static_cast<int>(std::max<int64_t>(next - loop_.NowMs(), 0)));
      if (next <= loop_.NowMs() && next == end) break;
    }
    Pump();
  }

  bool ReadAvailable(int wait_ms, std::vector<uint8_t>* out, std::string* error) override {
    loop_.ProcessEventsFor(wait_ms);
    Pump();
    if (input_.empty() && peer_closed_) {
      if (error) *error = "Connection Closed Gracefully.";
      return false;
    }
    out->assign(input_.begin(), input_.end());
    input_.clear();
    return true;
  }

  void ClearInput() override { input_.clear(); }

  void Disconnect() override {
    if (!connected_) return;
    connected_ = false;
    FireDisconnected();
  }

  bool IsConnected() override { return connected_; }

  std::vector<Connection> connections;
  int connect_attempts = 0;

 private:
  void Pump() {
    if (!connected_ || first_write_ < 0) return;
    const int64_t now = loop_.NowMs();
    while (next_piece_ < peer_.reply.size() &&
           first_write_ + peer_.reply[next_piece_].first <= now) {
      auto& bytes = peer_.reply[next_piece_].second;
      input_.insert(input_.end(), bytes.begin(), bytes.end());
      ++next_piece_;
    }
    if (peer_.close_after_ms >= 0 && first_write_ + peer_.close_after_ms <= now)
      peer_closed_ = true;
  }

  VirtualEventLoop& loop_;
  std::deque<FakePeer> scripts_;
  FakePeer peer_;
  bool connected_ = false;
  bool peer_closed_ = false;
  int64_t first_write_ = -1;
  size_t next_piece_ = 0;
  std::vector<uint8_t> input_;
};

}  // namespace kvr::testing
