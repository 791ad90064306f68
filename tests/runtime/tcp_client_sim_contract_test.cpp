// What every back end's TCP client does against a real simulated device (under wine for the
// Winsock one): the Linux kvr-sim on the host's loopback, started for this test by
// run_with_linux_sim.sh, which names its address in KVR_SIM_ADDRESS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "tests/runtime/tcp_client_contract.h"

namespace kvr::test {
namespace {

// Nothing listens on the device port here: the wrapper keeps this address free.
constexpr char kNobody[] = "127.0.16.3";

class SimTcpClientContract : public ::testing::Test {
 protected:
  SimTcpClientContract()
      : back_end_(MakeTcpClientBackEnd()), loop_(back_end_->loop()), client_(back_end_->client()) {
    const char* address = std::getenv("KVR_SIM_ADDRESS");
    if (address != nullptr) sim_ = address;
  }
  void SetUp() override {
    ASSERT_FALSE(sim_.empty()) << "KVR_SIM_ADDRESS is not set: run through run_with_linux_sim.sh";
  }

  // A timer ticking every 20 ms, to show that a wait keeps the loop running.
  std::unique_ptr<Timer> Ticker(int* ticks) {
    auto timer = loop_.CreateTimer();
    timer->SetInterval(20);
    timer->SetCallback([ticks] { ++*ticks; });
    timer->Start();
    return timer;
  }

  // The scanner's exchange: send, then up to 30 polls of 100 ms until the record is whole.
  std::vector<uint8_t> Exchange(const Bytes& request, size_t want) {
    std::string error;
    EXPECT_TRUE(client_.Write(request.data(), request.size(), &error)) << error;
    std::vector<uint8_t> reply;
    for (int poll = 0; poll < 30 && reply.size() < want; ++poll) {
      client_.CheckForDataOnSource(100);
      std::vector<uint8_t> piece;
      if (!client_.ReadAvailable(0, &piece, &error)) break;
      reply.insert(reply.end(), piece.begin(), piece.end());
    }
    return reply;
  }

  std::string sim_;
  std::unique_ptr<TcpClientBackEnd> back_end_;
  EventLoop& loop_;
  TcpClient& client_;
};

TEST_F(SimTcpClientContract, LinkProbeGetsTheDevicesRecord) {
  std::string error;
  const int64_t start = loop_.NowMs();
  ASSERT_TRUE(client_.Connect(sim_, DevicePort, 4000, &error)) << error;
  EXPECT_LT(loop_.NowMs() - start, 2000);
  const std::vector<uint8_t> reply = Exchange(BuildLinkProbe(), link_field::kRecordLength);
  ASSERT_EQ(reply.size(), link_field::kRecordLength);
  const DeviceInfo info = ParseLinkReply(reply);
  EXPECT_EQ(info.AddressText(), sim_);
  EXPECT_EQ(info.MacText(), "02:5E:91:C3:60:01");
  EXPECT_EQ(info.FirmwareText(), "V01.07");
  client_.Disconnect();
  EXPECT_FALSE(client_.IsConnected());
  // A second connection to the same device works as the first.
  ASSERT_TRUE(client_.Connect(sim_, DevicePort, 4000, &error)) << error;
  EXPECT_EQ(Exchange(BuildLinkProbe(), link_field::kRecordLength), reply);
  client_.Disconnect();
}

TEST_F(SimTcpClientContract, ExchangesFollowEachOtherQuickly) {
  // Connect, request and reply, close, again and again, as the scanner's probes go. The device
  // itself takes about 20 ms to answer a probe; the socket's event ends each wait as the
  // connection opens and the reply lands.
  constexpr int kRounds = 40;
  const int64_t start = loop_.NowMs();
  for (int i = 0; i < kRounds; ++i) {
    std::string error;
    ASSERT_TRUE(client_.Connect(sim_, DevicePort, 4000, &error)) << error;
    ASSERT_EQ(Exchange(BuildLinkProbe(), link_field::kRecordLength).size(),
              link_field::kRecordLength)
        << i;
    client_.Disconnect();
  }
  const int64_t took = loop_.NowMs() - start;
  std::printf("%d connect + link probe rounds: %lld ms\n", kRounds, static_cast<long long>(took));
  EXPECT_LT(took, kRounds * 100);
}

TEST_F(SimTcpClientContract, RefusedConnectIsReportedAtOnce) {
  std::string error;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.Connect(kNobody, DevicePort, 4000, &error));
  EXPECT_EQ(error, "Connection refused");
  EXPECT_LT(loop_.NowMs() - start, 2000) << "not the connect time-out";
}

TEST_F(SimTcpClientContract, WaitForAReplyThatDoesNotComeKeepsTimersRunning) {
  std::string error;
  ASSERT_TRUE(client_.Connect(sim_, DevicePort, 4000, &error)) << error;
  int ticks = 0;
  auto ticker = Ticker(&ticks);
  // Nothing asked, nothing answered: the wait lasts its time, and the loop runs throughout.
  const int64_t start = loop_.NowMs();
  client_.CheckForDataOnSource(300);
  const int64_t took = loop_.NowMs() - start;
  EXPECT_GE(took, 295);
  EXPECT_LT(took, 1500);
  EXPECT_TRUE(client_.InputBufferIsEmpty());
  EXPECT_GE(ticks, 8);
  // The connection is still good for an exchange afterwards.
  EXPECT_EQ(Exchange(BuildLinkProbe(), link_field::kRecordLength).size(),
            link_field::kRecordLength);
  client_.Disconnect();
}

TEST_F(SimTcpClientContract, DevicesIdleCloseEndsTheWaitWithTheCloseText) {
  // The wrapper starts the device with a short idle time-out (--idle-ms 800).
  std::string error;
  ASSERT_TRUE(client_.Connect(sim_, DevicePort, 4000, &error)) << error;
  std::vector<uint8_t> got;
  const int64_t start = loop_.NowMs();
  EXPECT_FALSE(client_.ReadAvailable(5000, &got, &error));
  EXPECT_EQ(error, "Connection Closed Gracefully.");
  EXPECT_LT(loop_.NowMs() - start, 4000) << "the close ends the wait";
  client_.Disconnect();
}

}  // namespace
}  // namespace kvr::test
