// What only the Winsock TCP client does, under wine or Windows: its stricter reading of addresses
// and its error texts. (The cases of every back end run on it through
// tcp_client_back_end_win32.cpp.)
#include "runtime/tcp_client_win32.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/runtime/tcp_client_contract.h"

namespace kvr {
namespace {

TEST(TcpClientWin32Test, RefusesShortAndPaddedAddresses) {
  const auto back_end = test::MakeTcpClientBackEnd();
  for (const char* host : {"127.0.0", "127.0.0.1 "}) {
    std::string error;
    EXPECT_FALSE(back_end->client().Connect(host, 13577, 100, &error)) << host;
    EXPECT_EQ(error, std::string("Host not found: ") + host);
    EXPECT_FALSE(back_end->client().IsConnected());
  }
}

TEST(TcpErrorTextTest, NamesTheFailuresAsTheOtherBackEndDoes) {
  const std::pair<int, std::string> cases[] = {
      {0, "Connection Closed Gracefully."},
      {WSAECONNRESET, "Connection Closed Gracefully."},
      {WSAECONNABORTED, "Connection Closed Gracefully."},
      {WSAECONNREFUSED, "Connection refused"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAEHOSTUNREACH, "Host unreachable"},
      {WSAENETUNREACH, "Network unreachable"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(TcpErrorText(code), text) << code;
  // Anything else: the system's own text, with its code.
  const std::string other = TcpErrorText(WSAEADDRINUSE);
  EXPECT_NE(other.find("(10048)"), std::string::npos) << other;
}

}  // namespace
}  // namespace kvr
