#pragma once
// The TCP client's cases, written once and built with each back end: each back end's suite
// defines MakeTcpClientBackEnd() and links tcp_client_contract_test.cpp.

#include <memory>

#include "runtime/event_loop.h"
#include "runtime/tcp_client.h"

namespace kvr::test {

// A client on its back end's event loop.
class TcpClientBackEnd {
 public:
  virtual ~TcpClientBackEnd() = default;
  virtual EventLoop& loop() = 0;
  virtual TcpClient& client() = 0;
};

std::unique_ptr<TcpClientBackEnd> MakeTcpClientBackEnd();

}  // namespace kvr::test
