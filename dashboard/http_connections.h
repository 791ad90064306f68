#pragma once
// The dashboard's connections. A connection takes a worker only once its request head has arrived
// whole: until then one thread waits for every connection at once, and a head that is not complete
// within its deadline ends the connection. So connections that send slowly, or nothing, cannot
// hold the workers that answer requests. Between requests of a connection kept alive, it waits
// there again.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace kvr::dashboard {

struct ConnectionLimits {
  // From accepting a connection (or answering its last request) to the blank line that ends the
  // next request head.
  int head_deadline_ms = 5000;
  // From that blank line to the last byte of the body.
  int body_deadline_ms = 120000;
  size_t max_head_bytes = 16384;
  // Connections waiting for their head; beyond, the one that has waited longest is closed.
  size_t max_waiting = 512;
  size_t workers = 32;
  size_t requests_per_connection = 100;
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits);
  ~GuardedHttpServer() override;
  GuardedHttpServer(const GuardedHttpServer&) = delete;
  GuardedHttpServer& operator=(const GuardedHttpServer&) = delete;

  // Serves TLS only, with this certificate and key (PEM files). Before listening.
  bool UseTls(const std::string& cert_pem, const std::string& key_pem, std::string* error);
  bool tls() const { return tls_ != nullptr; }
  // Ends listening, closes every waiting connection and waits for the workers' requests to end.
  void StopAll();
  size_t waiting() const;
  // From a handler: the connection ends after this answer (its request was not read whole).
  static void CloseAfterThisRequest();

 private:
  struct Waiting {
    socket_t sock;
    std::string buffer;  // bytes received so far: the head, perhaps more
    std::chrono::steady_clock::time_point deadline;
    size_t served = 0;
    size_t searched = 0;    // bytes of buffer already searched for the head's end
    ssl_st* ssl = nullptr;  // with TLS: the connection's session
    bool handshaken = false;
    bool want_write = false;  // TLS waits for the socket to take bytes
  };

  // Called by the listening thread for every connection accepted: hands it to the waiting room.
  bool process_and_close_socket(socket_t sock) override;
  void Wait(Waiting w);
  void WaitingRoom();
  void Serve(Waiting w);
  void Wake();
  void Drop(Waiting& w);
  // Reads what TLS (or the socket) has for the waiting room; false when the connection ended.
  bool Receive(Waiting& w, std::vector<char>& chunk);

  static thread_local bool close_after_request_;
  const ConnectionLimits limits_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  ssl_ctx_st* tls_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Waiting> incoming_;
  size_t waiting_count_ = 0;
  std::atomic<bool> stopping_{false};
  socket_t wake_ = INVALID_SOCKET;  // a UDP socket connected to itself
  std::thread room_;
};

}  // namespace kvr::dashboard
