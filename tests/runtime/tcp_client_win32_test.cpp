// The TCP client's cases (tcp_client_contract_test.cpp) on the Winsock back end, under wine or
// Windows, and the back end's error texts.
#include "runtime/tcp_client_win32.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "runtime/event_loop_win32.h"
#include "tests/runtime/tcp_client_contract.h"

namespace kvr {
namespace {

class Win32BackEnd : public test::TcpClientBackEnd {
 public:
  Win32BackEnd() : client_(loop_) {}
  EventLoop& loop() override { return loop_; }
  TcpClient& client() override { return client_; }

 private:
  EventLoopWin32 loop_;
  TcpClientWin32 client_;
};

TEST(TcpClientWin32Test, RefusesShortAndPaddedAddresses) {
  Win32BackEnd back_end;
  for (const char* host : {"127.0.0", "127.0.0.1 "}) {
    std::string error;
    EXPECT_FALSE(back_end.client().Connect(host, 13577, 100, &error)) << host;
    EXPECT_EQ(error, std::string("Host not found: ") + host);
    EXPECT_FALSE(back_end.client().IsConnected());
  }
}

TEST(TcpErrorTextTest, NamesTheFailuresAsTheOtherBackEndDoes) {
  const std::pair<int, std::string> cases[] = {
      {0, "Connection Closed Gracefully."},
      {WSAECONNRESET, "Connection Closed Gracefully."},
      {WSAECONNABORTED, "Connection Closed Gracefully."},
      {WSAECONNREFUSED, "Connection refused"},
      {WSAETIMEDOUT, "Connection timed out"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(TcpErrorText(code), text) << code;
  // Anything else: the system's own text, with its code.
  const std::string other = TcpErrorText(WSAEHOSTUNREACH);
  EXPECT_NE(other.find("(10065)"), std::string::npos) << other;
}

}  // namespace
}  // namespace kvr

std::unique_ptr<kvr::test::TcpClientBackEnd> kvr::test::MakeTcpClientBackEnd() {
  return std::make_unique<Win32BackEnd>();
}
