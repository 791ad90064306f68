// The TCP client's cases (tcp_client_contract_test.cpp, tcp_client_sim_contract_test.cpp) on the
// Qt back end and loop.
#include "runtime/tcp_client_qt.h"

#include "runtime/event_loop_qt.h"
#include "tests/runtime/tcp_client_contract.h"

namespace kvr::test {

namespace {

class QtBackEnd : public TcpClientBackEnd {
 public:
  QtBackEnd() : client_(loop_) {}
  EventLoop& loop() override { return loop_; }
  TcpClient& client() override { return client_; }

 private:
  EventLoopQt loop_;
  TcpClientQt client_;
};

}  // namespace

std::unique_ptr<TcpClientBackEnd> MakeTcpClientBackEnd() {
  return std::make_unique<QtBackEnd>();
}

}  // namespace kvr::test
