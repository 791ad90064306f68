// The TCP client's cases (tcp_client_contract_test.cpp, tcp_client_sim_contract_test.cpp) on the
// Winsock back end and the Win32 loop.
#include "runtime/event_loop_win32.h"
#include "runtime/tcp_client_win32.h"
#include "tests/runtime/tcp_client_contract.h"

namespace kvr::test {

namespace {

class Win32BackEnd : public TcpClientBackEnd {
 public:
  Win32BackEnd() : client_(loop_) {}
  EventLoop& loop() override { return loop_; }
  TcpClient& client() override { return client_; }

 private:
  EventLoopWin32 loop_;
  TcpClientWin32 client_;
};

}  // namespace

std::unique_ptr<TcpClientBackEnd> MakeTcpClientBackEnd() {
  return std::make_unique<Win32BackEnd>();
}

}  // namespace kvr::test
