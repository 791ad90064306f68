// kvr-sim over real loopback TCP: every command, file transfers that persist across a reboot,
// refused uploads, and each fault option. Addresses 127.0.1.2 and up, one per simulator.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvr_version.h"
#include "protocol/config_files.h"
#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "protocol/text.h"
#include "tests/support/sim_process.h"

namespace kvr {
namespace {

using Clock = std::chrono::steady_clock;
using kvr::testing::SimProcess;
using kvr::testing::WaitUntil;

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A connected socket to address:13577, or -1 (refused or not made within the time-out).
int ConnectTo(const std::string& address, int timeout_ms = 2000) {
  // Non-blocking, so that the time-out and not the system decides how long a connection attempt
  // may take. Close-on-exec keeps the socket out of programs started later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(DevicePort);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // EINPROGRESS is the normal case here. The socket becomes writable both when the attempt
    // succeeds and when it fails, and SO_ERROR tells the two apart. errno is tested first, before
    // poll can change it.
    if (errno != EINPROGRESS || ::poll(&p, 1, timeout_ms) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Gives up without a report after five seconds or on a send error, so the caller judges by what
// the device does. MSG_NOSIGNAL matters because some devices here close in mid-transfer: the send
// then fails instead of ending the test program with SIGPIPE.
void WriteAll(int fd, ByteView data) {
  size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (sent < data.size() && Clock::now() < deadline) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // The send buffer is full. The short wait returns to the loop, which checks the deadline
      // again.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;
    }
  }
}

struct Received {
  Bytes bytes;
  // Also set when reading fails with an error such as a reset.
  bool closed = false;         // the device closed its side
  // Stays -1 when no byte came.
  int first_ms = -1;           // when the first byte came, from the request
  std::vector<size_t> pieces;  // sizes as they were read
};

// Reads until `want` bytes are in, the device closes, or `timeout_ms` passes.
Received ReadReply(int fd, size_t want, int timeout_ms) {
  Received r;
  const auto start = Clock::now();
  while (r.bytes.size() < want && !r.closed) {
    // Worked out afresh on each turn, so a reply that trickles in cannot stretch the total time.
    const int left = timeout_ms - ElapsedMs(start);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) != 1) continue;
    uint8_t buffer[2048];
    // A read may bring more than is still wanted; the surplus is kept, so `bytes` can be longer
    // than `want`.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // On EAGAIN there was merely nothing to read; end of stream and other errors end the loop.
      if (n == 0 || errno != EAGAIN) r.closed = true;
      continue;
    }
    if (r.first_ms < 0) r.first_ms = ElapsedMs(start);
    r.pieces.push_back(static_cast<size_t>(n));
    r.bytes.insert(r.bytes.end(), buffer, buffer + n);
  }
  return r;
}

// One request on its own connection, as the PC does it.
Received Exchange(const std::string& address, ByteView request, size_t want,
                  int timeout_ms = 2000) {
  // Without a connection the result is empty and not marked closed. `want` should be the exact
  // reply length: the device normally leaves the connection open, so asking for more waits out the
  // whole time-out.
  const int fd = ConnectTo(address);
  if (fd < 0) return {};
  WriteAll(fd, request);
  Received r = ReadReply(fd, want, timeout_ms);
  ::close(fd);
  return r;
}

// Empty data still makes and closes a connection, which the simulator takes as a transfer of zero
// bytes. A failed assertion leaves only this helper.
void SendRaw(const std::string& address, ByteView data) {
  const int fd = ConnectTo(address);
  ASSERT_GE(fd, 0) << "no connection to " << address;
  WriteAll(fd, data);
  ::close(fd);
}

// A configuration file: header on one connection, its bytes on the next.
void WriteFile(SimProcess& sim, std::string_view path, ByteView data,
               std::optional<uint32_t> checksum = std::nullopt) {
  const Bytes header = BuildFileHeader(CMD_WRITE_FILE, path, static_cast<uint32_t>(data.size()),
                                       checksum.value_or(FileChecksum(data)), kConfigHeaderLength);
  // The order matters: the header tells the simulator how to treat the next connection, whose
  // bytes carry no mark of their own.
  SendRaw(sim.Address(), header);
  SendRaw(sim.Address(), data);
  // An upload gets no reply, so the journal is the sign that it has been handled. The text stops
  // before the outcome and so matches stored and rejected files alike.
  EXPECT_TRUE(sim.WaitForJournal("bytes for " + std::string(path) + ": ")) << sim.Journal();
}

Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Takes [from, to). A reply that is too short gives an empty result, so the comparison fails
// instead of reading past the end.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return to <= bytes.size() ? Bytes(bytes.begin() + from, bytes.begin() + to) : Bytes{};
}

void Reboot(SimProcess& sim) {
  const Received r = Exchange(sim.Address(), BuildReboot(), 6);
  EXPECT_EQ(r.bytes, (Bytes{0x5A, 0x35, 0x77, 0xA5, CMD_REBOOT, STATUS_ACK}));
  // Without this wait the next request could meet a device that is not listening.
  ASSERT_TRUE(sim.WaitForOutput("rebooted", 5000)) << sim.Output();
}

TEST(SimTest, LinkReplyCarriesTheIdentityForBothRequestLengths) {
  SimProcess sim("127.0.1.2", {"--model", "0xB3", "--mac", "02:5e:91:c3:6a:10", "--firmware",
                               "2.10", "--location", "Pump room"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // The long and the short form of the request must bring the same reply.
  for (const Bytes& request : {BuildLink(), BuildLinkProbe()}) {
    const Received r = Exchange(sim.Address(), request, 196);
    ASSERT_EQ(r.bytes.size(), 196u);
    EXPECT_FALSE(r.closed);  // the device leaves closing to the PC
    EXPECT_EQ(Slice(r.bytes, 0, 17), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x21, 0x06, 0xB3, 2, 1, 0, 127,
                                            0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10}));
    // The minor version is a number and not a decimal fraction: "2.10" gives 10, which is 0x0A.
    EXPECT_EQ(Slice(r.bytes, 24, 26), (Bytes{0x02, 0x0A}));
    EXPECT_EQ(Slice(r.bytes, 194, 196), (Bytes{0xFF, 0xC4}));
    const DeviceInfo d = ParseLinkReply(r.bytes);
    EXPECT_EQ(d.location, "Pump room");
    EXPECT_EQ(d.ap_ssid, "kVR-AP");
    EXPECT_EQ(d.ap_key_type, 0);
    EXPECT_EQ(d.sta_ssid, "VexaHUB");
    EXPECT_EQ(d.sta_key_type, 2);
    EXPECT_EQ(d.wifi_mode, 0);
    EXPECT_EQ(d.modbus_port, 502);
    EXPECT_FALSE(d.static_ip_enabled);
  }
  // The two journal lines tell the forms apart: the link has two zero bytes after its code, the
  // probe has none.
  EXPECT_TRUE(sim.WaitForJournal("5A 35 77 A5 21 00 00 # link"));
  EXPECT_TRUE(sim.WaitForJournal("5A 35 77 A5 21 # link"));

  // Several PCs at once: all connect first, then all ask.
  std::vector<int> fds;
  // No request is sent until the three connections exist, so the simulator has to hold them side
  // by side.
  for (int i = 0; i < 3; ++i) fds.push_back(ConnectTo(sim.Address()));
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    WriteAll(fd, BuildLinkProbe());
  }
  for (int fd : fds) {
    EXPECT_EQ(ReadReply(fd, 196, 2000).bytes.size(), 196u);
    ::close(fd);
  }

  sim.Stop();
  EXPECT_EQ(sim.ExitStatus(), 0) << sim.Output();  // SIGTERM ends it cleanly
}

TEST(SimTest, NoSignalReadingAndAnotherReportedAddress) {
  SimProcess sim("127.0.1.3", {"--rssi", "0", "--reported-address", "10.1.2.3"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Received r = Exchange(sim.Address(), BuildLink(), 196);
  EXPECT_EQ(Slice(r.bytes, 7, 11), (Bytes{3, 2, 1, 10}));
  EXPECT_EQ(Slice(r.bytes, 194, 196), (Bytes{0, 0}));
}

TEST(SimTest, StatusCommands) {
  SimProcess sim("127.0.1.4");
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // Gives the status byte, or -1 for a reply that is not six bytes long. The magic and the echoed
  // command are checked on each call, so a refusal must be a well-formed reply too.
  auto status = [&](const Bytes& request) {
    const Received r = Exchange(sim.Address(), request, 6);
    EXPECT_TRUE(HasFrameMagic(r.bytes));
    EXPECT_EQ(ReplyByte(r.bytes, 4), request[4]);
    return r.bytes.size() == 6 ? int{r.bytes[5]} : -1;
  };
  EXPECT_EQ(status(BuildLocate()), STATUS_ACK);
  EXPECT_EQ(status(BuildSetWebKey(Text("abc"))), STATUS_ACK);
  EXPECT_EQ(sim.FlashFile("/local/web_key.cfg"), Text("abc"));
  EXPECT_NE(status(BuildDeleteFile(kLocationFile)), STATUS_ACK);  // absent
  WriteFile(sim, kLocationFile, Text("Hall"));
  EXPECT_EQ(status(BuildDeleteFile(kLocationFile)), STATUS_ACK);
  EXPECT_FALSE(sim.FlashFile(std::string(kLocationFile)));
  // A path that climbs out of the flash directory is refused like a missing file.
  EXPECT_NE(status(BuildDeleteFile("/../journal.log")), STATUS_ACK);
  EXPECT_NE(status(BuildShortFrame(0x77)), STATUS_ACK);  // a code the device does not know

  // A request with a wrong magic is dropped: the device closes without answering.
  const Received bad = Exchange(sim.Address(), Bytes{0x5A, 0x35, 0x77, 0xA6, 0x21}, 1);
  EXPECT_TRUE(bad.closed);
  EXPECT_TRUE(bad.bytes.empty());
}

TEST(SimTest, WrittenFilesTakeEffectAtTheNextReboot) {
  SimProcess sim("127.0.1.5", {"--reboot-ms", "400"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Bytes static_ip =
      EncodeStaticIpFile({192, 168, 1, 50}, {255, 255, 255, 0}, {192, 168, 1, 1});
  WriteFile(sim, kApSsidFile, Text("Plant-AP"));
  WriteFile(sim, kApKeyFile, Text("apsecret1"));
  WriteFile(sim, kStaSsidFile, Text("Office"));
  WriteFile(sim, kStaKeyFile, Text("stasecret"));
  WriteFile(sim, kStaKeyTypeFile, EncodeKeyTypeFile(kKeyTypeWep));
  WriteFile(sim, kLocationFile, Text("Line 3"));
  WriteFile(sim, kStaticIpFile, static_ip);
  WriteFile(sim, kModbusPortFile, EncodeModbusPortFile(1502));
  EXPECT_EQ(sim.FlashFile(std::string(kStaticIpFile)), static_ip);
  // 1502 is 0x05DE, stored high byte first.
  EXPECT_EQ(sim.FlashFile(std::string(kModbusPortFile)), (Bytes{0x05, 0xDE}));

  // The files are already in flash, yet the old name is reported: settings are read when the
  // device starts.
  EXPECT_EQ(ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes).ap_ssid, "kVR-AP");

  const Received ack = Exchange(sim.Address(), BuildReboot(), 6);
  EXPECT_EQ(ack.bytes, (Bytes{0x5A, 0x35, 0x77, 0xA5, CMD_REBOOT, STATUS_ACK}));
  ASSERT_TRUE(sim.WaitForOutput("rebooting", 2000)) << sim.Output();
  // The 200 ms time-out stays below the 400 ms that the reboot takes, so the attempt ends while
  // the device is still away.
  EXPECT_EQ(ConnectTo(sim.Address(), 200), -1);  // unreachable while it reboots
  ASSERT_TRUE(sim.WaitForOutput("rebooted", 5000)) << sim.Output();

  const DeviceInfo d = ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes);
  EXPECT_EQ(d.ap_ssid, "Plant-AP");
  // No key type was written for the access point; the type follows from the key file being there.
  // The station's type below comes from its own file.
  EXPECT_EQ(d.ap_key_type, 2);
  EXPECT_EQ(d.ap_key, "apsecret1");
  EXPECT_EQ(d.sta_ssid, "Office");
  EXPECT_EQ(d.sta_key, "stasecret");
  EXPECT_EQ(d.sta_key_type, 1);
  EXPECT_EQ(d.location, "Line 3");
  EXPECT_TRUE(d.static_ip_enabled);
  EXPECT_EQ(d.static_ip, (std::array<uint8_t, 4>{192, 168, 1, 50}));
  EXPECT_EQ(d.static_mask, (std::array<uint8_t, 4>{255, 255, 255, 0}));
  EXPECT_EQ(d.static_gateway, (std::array<uint8_t, 4>{192, 168, 1, 1}));
  EXPECT_EQ(d.modbus_port, 1502);
}

TEST(SimTest, UploadsThatDoNotMatchTheirHeaderAreNotStored) {
  SimProcess sim("127.0.1.6");
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // The header carries 0x1234 instead of the sum of "Hall", so the length fits and only the
  // checksum is wrong.
  WriteFile(sim, kLocationFile, Text("Hall"), 0x1234);  // wrong checksum
  EXPECT_TRUE(sim.WaitForJournal("rejected, checksum"));

  SendRaw(sim.Address(), BuildFileHeader(CMD_WRITE_FILE, kModbusPortFile, 2, 0x1F6, 60));
  // Closing the connection ends the transfer, which is how the simulator learns that a byte is
  // missing.
  SendRaw(sim.Address(), Bytes{0x01});  // one byte of two
  EXPECT_TRUE(sim.WaitForJournal("rejected, length"));

  WriteFile(sim, "/../escaped.cfg", Text("x"));
  EXPECT_TRUE(sim.WaitForJournal("rejected, path"));

  EXPECT_FALSE(sim.FlashFile(std::string(kLocationFile)));
  EXPECT_FALSE(sim.FlashFile(std::string(kModbusPortFile)));
  // The path would have ended up beside the flash directory, so that is where the file must not
  // be.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(sim.FlashDir()).parent_path() / "escaped.cfg"));
  // The connection after the refused ones is a request again.
  EXPECT_EQ(Exchange(sim.Address(), BuildLocate(), 6).bytes.size(), 6u);
}

TEST(SimTest, FirmwareImagesAndTheVerifyReply) {
  SimProcess sim("127.0.1.7");
  ASSERT_TRUE(sim.Started()) << sim.Output();
  Bytes image(1500);
  // Neighbouring bytes differ, so shifted data shows up. The cast wraps at 256: index 36 gives 253
  // and index 37 gives 260, stored as 4.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint32_t sum = FileChecksum(image);

  // Known models: CMD_WRITE_FILE with the system path; others: CMD_WRITE_IMAGE with "mcuimg.bin".
  struct Case {
    uint8_t command;
    std::string_view path;
  };
  for (const Case& c :
       {Case{CMD_WRITE_FILE, kSystemImagePath}, Case{CMD_WRITE_IMAGE, kImagePath}}) {
    SendRaw(sim.Address(), BuildFileHeader(c.command, c.path, 1500, sum, kImageHeaderLength));
    SendRaw(sim.Address(), image);
    // The upload itself is not answered, so the file must be seen in flash before it is read back
    // and verified.
    ASSERT_TRUE(sim.WaitForFile(std::string(c.path))) << sim.Journal();
    EXPECT_EQ(sim.FlashFile(std::string(c.path)), image);
    const Received r = Exchange(sim.Address(), BuildVerifyImage(sum), 10);
    EXPECT_EQ(Slice(r.bytes, 0, 6), (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x25, STATUS_ACK}));
    // The reply must return the sum of the image just sent, for either way of uploading it.
    EXPECT_EQ(ParseVerifyReply(r.bytes).checksum, sum);
  }

  // An empty image: a data connection opened and closed without bytes.
  SendRaw(sim.Address(), BuildFileHeader(CMD_WRITE_IMAGE, kImagePath, 0, 0, kImageHeaderLength));
  SendRaw(sim.Address(), Bytes{});
  ASSERT_TRUE(sim.WaitForJournal("raw 0 bytes for mcuimg.bin: stored")) << sim.Journal();
  EXPECT_EQ(ParseVerifyReply(Exchange(sim.Address(), BuildVerifyImage(0), 10).bytes).checksum, 0u);
}

TEST(SimTest, CorruptUploadFailsVerification) {
  SimProcess sim("127.0.1.8", {"--corrupt-upload"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Bytes image(3000, 0x41);
  const uint32_t sum = FileChecksum(image);
  SendRaw(sim.Address(), BuildFileHeader(CMD_WRITE_IMAGE, kImagePath, 3000, sum, 40));
  SendRaw(sim.Address(), image);
  ASSERT_TRUE(sim.WaitForJournal("bytes for mcuimg.bin: ")) << sim.Journal();
  const VerifyReply v = ParseVerifyReply(Exchange(sim.Address(), BuildVerifyImage(sum), 10).bytes);
  // The command is acknowledged although the image is damaged. The status alone therefore does not
  // prove an upload; the checksum has to be compared.
  EXPECT_TRUE(v.header.accepted());
  EXPECT_NE(v.checksum, sum);
  // A damaged image is not kept.
  EXPECT_FALSE(sim.FlashFile(std::string(kImagePath)));
}

TEST(SimTest, WifiModeCommandRebootsIntoTheNewMode) {
  SimProcess sim("127.0.1.9", {"--reboot-ms", "200"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Received r = Exchange(sim.Address(), BuildSetWifiMode(kWifiModeAccessPoint), 6);
  // The acknowledgement arrives before the device goes away for its reboot.
  EXPECT_EQ(r.bytes, (Bytes{0x5A, 0x35, 0x77, 0xA5, CMD_SET_WIFI_MODE, STATUS_ACK}));
  ASSERT_TRUE(sim.WaitForOutput("rebooted", 5000)) << sim.Output();
  // The access point mode set above is reported as 2.
  EXPECT_EQ(ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes).wifi_mode, 2);
}

TEST(SimTest, ResetDefaultClearsTheConfigurationFiles) {
  SimProcess sim("127.0.1.10",
                 {"--reboot-ms", "200", "--location", "Yard", "--modbus-port", "1502"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  WriteFile(sim, kApKeyFile, Text("apsecret1"));
  // Puts the key file into effect, so that the reset has both seeded and uploaded settings to
  // clear.
  Reboot(sim);
  DeviceInfo d = ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes);
  EXPECT_EQ(d.location, "Yard");  // a seeded setting survives a reboot
  EXPECT_EQ(d.ap_key_type, 2);

  const Received r = Exchange(sim.Address(), BuildResetDefault(kResetDefaultMode), 6);
  EXPECT_EQ(r.bytes, (Bytes{0x5A, 0x35, 0x77, 0xA5, CMD_RESET_DEFAULT, STATUS_ACK}));
  // The first reboot has already printed this text, so the wait can be over at once; the loop
  // below finds the second one.
  ASSERT_TRUE(sim.WaitForOutput("rebooted, listening", 5000)) << sim.Output();
  ASSERT_TRUE(sim.WaitForJournal("reset default"));
  // Two reboots so far; wait for the second before asking.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // find and rfind agree as long as the text occurs once at most; they differ as soon as a second
  // "rebooted" is printed.
  while (sim.Output().find("rebooted") == sim.Output().rfind("rebooted") &&
         Clock::now() < deadline) {
    ::usleep(10000);
  }
  d = ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes);
  EXPECT_EQ(d.location, "");
  EXPECT_EQ(d.modbus_port, 502);
  // Back to 0 because the key file is gone, not because a type was reset.
  EXPECT_EQ(d.ap_key_type, 0);
  EXPECT_TRUE(std::filesystem::is_empty(sim.FlashDir() + "/local"));
}

TEST(SimTest, RefusesTheFirstRequests) {
  SimProcess sim("127.0.1.11", {"--nak", "2"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  EXPECT_NE(ReplyByte(Exchange(sim.Address(), BuildLink(), 196).bytes, 5), STATUS_ACK);
  // The count covers requests of any kind: the link uses the first refusal and the locate the
  // second.
  EXPECT_NE(ReplyByte(Exchange(sim.Address(), BuildLocate(), 6).bytes, 5), STATUS_ACK);
  EXPECT_EQ(ReplyByte(Exchange(sim.Address(), BuildLink(), 196).bytes, 5), STATUS_ACK);
}

TEST(SimTest, AnswersLate) {
  SimProcess sim("127.0.1.12", {"--delay-ms", "400"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Received r = Exchange(sim.Address(), BuildLocate(), 6);
  EXPECT_EQ(r.bytes.size(), 6u);
  // The clock starts after the request has been written, a little later than the device's own
  // delay, so 50 ms of slack are allowed.
  EXPECT_GE(r.first_ms, 350);
}

TEST(SimTest, AnswersInTwoPieces) {
  SimProcess sim("127.0.1.13", {"--split"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const int fd = ConnectTo(sim.Address());
  ASSERT_GE(fd, 0);
  WriteAll(fd, BuildLink());
  // Asks for the whole reply but stops after 150 ms, so only the first piece is in.
  const Received first = ReadReply(fd, 196, 150);  // well within the gap
  const Received rest = ReadReply(fd, 196 - first.bytes.size(), 2000);
  ::close(fd);
  EXPECT_GT(first.bytes.size(), 0u);
  EXPECT_LT(first.bytes.size(), 196u);
  EXPECT_EQ(first.bytes.size() + rest.bytes.size(), 196u);
  // Counted from the start of the second read, about 150 ms after the request, so the pieces lie
  // roughly 250 ms apart or more.
  EXPECT_GE(rest.first_ms, 100);
}

TEST(SimTest, WrongMagicInReplies) {
  SimProcess sim("127.0.1.14", {"--bad-magic"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Received r = Exchange(sim.Address(), BuildLink(), 196);
  // The reply has its full length; only the magic is spoiled.
  EXPECT_EQ(r.bytes.size(), 196u);
  EXPECT_FALSE(HasFrameMagic(r.bytes));
}

TEST(SimTest, SilentDeviceNeverAnswers) {
  SimProcess sim("127.0.1.15", {"--silent"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // One wanted byte is enough, because any answer at all would end the read early and fail the
  // test.
  const Received r = Exchange(sim.Address(), BuildLink(), 1, 600);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_FALSE(r.closed);
  // Shows that the request arrived and was deliberately left unanswered.
  EXPECT_TRUE(sim.WaitForJournal("5A 35 77 A5 21 00 00 # silent"));
}

TEST(SimTest, ClosesBeforeReplying) {
  SimProcess sim("127.0.1.16", {"--close-early"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const Received r = Exchange(sim.Address(), BuildLink(), 196);
  EXPECT_TRUE(r.bytes.empty());
  // Here the stream ends, whereas the silent device keeps it open.
  EXPECT_TRUE(r.closed);
}

TEST(SimTest, OversizeLinkReply) {
  SimProcess sim("127.0.1.17", {"--oversize"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // More is wanted than the device sends, so the read goes on for the full 300 ms and collects the
  // whole oversized reply.
  const Received r = Exchange(sim.Address(), BuildLink(), 1024, 300);
  EXPECT_GT(r.bytes.size(), 512u);
  // The extra bytes must not disturb the fields at the front.
  const DeviceInfo d = ParseLinkReply(r.bytes);
  EXPECT_TRUE(d.header.accepted());
  EXPECT_EQ(d.AddressText(), "127.0.1.17");
  EXPECT_EQ(d.RssiDbm(), -60);
}

TEST(SimTest, BindsOnlyTheAddressGiven) {
  // The wildcard address would listen on each address of the machine, so the simulator refuses to
  // start on it.
  SimProcess wildcard("0.0.0.0");
  EXPECT_FALSE(wildcard.Started()) << wildcard.Output();
  SimProcess sim("127.0.1.18");
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // Another loopback address gets no connection, which shows that the simulator listens on its own
  // one only.
  EXPECT_EQ(ConnectTo("127.0.1.19", 500), -1);
  SimProcess same("127.0.1.18");  // the address is taken: it reports and ends
  EXPECT_FALSE(same.Started());
}

// --- Hostile peers: floods, stalled transfers, descriptor exhaustion ---

// True when the device has closed the connection (end of stream or reset) within `timeout_ms`.
bool ClosedByDevice(int fd, int timeout_ms) {
  const auto start = Clock::now();
  for (;;) {
    const int left = timeout_ms - ElapsedMs(start);
    pollfd p{fd, POLLIN, 0};
    // With the time used up this still polls once with 0, so a close that has already happened is
    // noticed. Data that arrives in the meantime is read and thrown away, since otherwise it would
    // hide the end of the stream.
    if (::poll(&p, 1, std::max(left, 0)) == 1) {
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    if (left <= 0) return false;
  }
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // Goes on one character after each hit, so overlapping matches count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A header announcing `announced` bytes, then a transfer that sends `send` of them and stays open.
int StalledTransfer(SimProcess& sim, uint32_t announced, size_t send, size_t headers_before) {
  SendRaw(sim.Address(),
          BuildFileHeader(CMD_WRITE_FILE, "/local/flood.cfg", announced, 0, kConfigHeaderLength));
  const std::string note = "header " + std::to_string(announced) + " bytes";
  EXPECT_TRUE(WaitUntil([&] { return Count(sim.Journal(), note) > headers_before; }, 3000));
  const int fd = ConnectTo(sim.Address());
  if (fd >= 0) WriteAll(fd, Bytes(send, 0xA5));
  return fd;
}

// What the process has used so far: CPU seconds (user + system), and how often it went to sleep
// (voluntary context switches: a poll loop that waits sleeps; one that spins never does).
struct ProcessUse {
  // -1 means that the value could not be read.
  double cpu_seconds = -1;
  long sleeps = -1;
};

ProcessUse Use(pid_t pid) {
  ProcessUse use;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name stands in parentheses and may itself contain spaces or brackets, so fields
  // are counted from the last ")".
  const size_t end_of_name = text.rfind(')');
  if (end_of_name != std::string::npos) {
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    double ticks = 0;
    // The text after the name begins with field 3, so the loop counter is the field number.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    // The times are in clock ticks; the system's tick rate turns them into seconds.
    use.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // Matching at position 0 passes over the "nonvoluntary" line, which contains the same words.
    // The label is 24 characters long.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::stol(line.substr(24));
  }
  return use;
}

TEST(SimTest, BytesAfterAFinishedRequestDoNotKeepTheConnectionOpen) {
  SimProcess sim("127.0.13.2", {"--idle-ms", "300"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const int fd = ConnectTo(sim.Address());
  ASSERT_GE(fd, 0);
  WriteAll(fd, BuildLink());
  EXPECT_EQ(ReadReply(fd, 196, 2000).bytes.size(), 196u);
  // A byte every 50 ms after the answer: the device still closes once its idle time is up.
  bool closed = false;
  const auto start = Clock::now();
  while (!closed && ElapsedMs(start) < 3000) {
    ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Also sets the pace: each call waits up to 50 ms before the next byte goes out.
    closed = ClosedByDevice(fd, 50);
  }
  EXPECT_TRUE(closed);
  // If those bytes counted as activity, the 300 ms idle time would start again each time and the
  // loop would run to its three seconds.
  EXPECT_LT(ElapsedMs(start), 2000);
  ::close(fd);
  EXPECT_TRUE(sim.WaitForJournal("# link")) << sim.Journal();
}

TEST(SimTest, AnUploadLargerThanTheFlashIsRefusedUnread) {
  SimProcess sim("127.0.13.3");
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // Announces 4294967295 bytes and offers the first MiB of them.
  const int fd = StalledTransfer(sim, 0xFFFFFFFF, 1 << 20, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByDevice(fd, 2000));
  ::close(fd);
  EXPECT_TRUE(sim.WaitForJournal("refused, 4294967295 bytes announced")) << sim.Journal();
  // The refusal must not leave the simulator waiting for data: the next connection is a request
  // again.
  EXPECT_EQ(Exchange(sim.Address(), BuildLocate(), 6).bytes.size(), 6u);
}

TEST(SimTest, StalledTransfersAreDroppedOldestFirstOnceTheBuffersAreFull) {
  SimProcess sim("127.0.13.4", {"--idle-ms", "60000"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // Twelve transfers of the largest file the flash takes, each stalled after 2 MiB: 24 MiB in all,
  // more than the device buffers.
  constexpr size_t kFlood = 12;
  constexpr size_t kSent = 2 << 20;
  std::vector<int> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    flood.push_back(StalledTransfer(sim, 8388608, kSent, i));
    ASSERT_GE(flood.back(), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return Count(sim.Journal(), "transfer dropped") >= 4; }, 5000))
      << sim.Journal();
  // The oldest were dropped, the newest kept.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(ClosedByDevice(flood[i], 1000)) << i;
  EXPECT_FALSE(ClosedByDevice(flood[kFlood - 1], 200));

  // Genuine requests are still answered, and a genuine upload is stored.
  EXPECT_EQ(Exchange(sim.Address(), BuildLink(), 196).bytes.size(), 196u);
  const Bytes image(1 << 20, 0x5C);
  SendRaw(sim.Address(),
          BuildFileHeader(CMD_WRITE_IMAGE, kImagePath, static_cast<uint32_t>(image.size()),
                          FileChecksum(image), kImageHeaderLength));
  SendRaw(sim.Address(), image);
  EXPECT_TRUE(sim.WaitForFile(std::string(kImagePath), 5000)) << sim.Journal();
  for (int fd : flood) ::close(fd);
}

TEST(SimTest, OutOfDescriptorsItNeitherSpinsNorStopsAnswering) {
  // The last argument, 64, is the descriptor limit that the hundred connections below exceed.
  SimProcess sim("127.0.13.5", {"--idle-ms", "60000"}, 64);
  ASSERT_TRUE(sim.Started()) << sim.Output();
  // More connections than the simulator has descriptors for, each trickling a file header a byte
  // every 150 ms (it would take five seconds to become a request).
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    // The system completes connections on behalf of a listener before the program accepts them, so
    // this can succeed even when the simulator has no descriptor left. Attempts that fail are
    // skipped.
    const int fd = ConnectTo(sim.Address(), 500);
    if (fd < 0) continue;
    slow.push_back(fd);
    // Only the magic and the command, so the header stays unfinished.
    WriteAll(fd, Bytes{0x5A, 0x35, 0x77, 0xA5, CMD_WRITE_FILE});
  }
  EXPECT_GE(slow.size(), 64u);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // Sends the string's closing zero byte. The result is ignored because some connections are
      // dropped on purpose, and MSG_DONTWAIT keeps one full socket from holding up the others.
      for (int fd : slow) ::send(fd, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  // Lets the burst of connections settle, so that the measured second shows the steady state.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcessUse before = Use(sim.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcessUse after = Use(sim.Pid());
  // It waits in poll (about every 100 ms at most) instead of returning to it at once forever.
  EXPECT_GE(before.sleeps, 0);
  EXPECT_GE(after.sleeps - before.sleeps, 3) << "sleeps in one second out of descriptors";
  EXPECT_LT(after.cpu_seconds - before.cpu_seconds, 0.5) << "CPU seconds in one second";
  // A genuine request gets through: a connection that has not made a request in a second, or has
  // been quiet that long, makes room for it.
  const Received r = Exchange(sim.Address(), BuildLink(), 196, 2500);
  EXPECT_EQ(r.bytes.size(), 196u) << sim.Output();
  stop = true;
  // The thread must be finished before the sockets are closed, because it still sends on them and
  // a closed number can be given to another file.
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(Exchange(sim.Address(), BuildLocate(), 6).bytes.size(), 6u);
}

// Keys reach the journal as their size only, and the flash holds what its size allows.
TEST(SimTest, TheJournalLeavesKeysOutAndTheFlashHasABudget) {
  SimProcess sim("127.0.13.9", {"--flash-size", "65536"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  WriteFile(sim, kStaKeyFile, Text("stasecret9"));
  Bytes web_key = BuildSetWebKey(Text("qz7x1"));
  EXPECT_EQ(Exchange(sim.Address(), web_key, 6).bytes.size(), 6u);
  ASSERT_TRUE(sim.WaitForJournal("(5 bytes of a key, not shown)")) << sim.Journal();
  EXPECT_NE(sim.Journal().find("(10 bytes of a key, not shown) # raw 10 bytes for "
                               "/local/sta_key.cfg: stored"),
            std::string::npos)
      << sim.Journal();
  auto hex = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (!out.empty()) out.push_back(' ');
      out += Hex2(static_cast<uint8_t>(c));
    }
    return out;
  };
  EXPECT_EQ(sim.Journal().find(hex("stasecret9")), std::string::npos) << sim.Journal();
  EXPECT_EQ(sim.Journal().find(hex("qz7x1")), std::string::npos) << sim.Journal();
  // A POSIX mode is the simulator's own only on POSIX: under wine the file gets the umask's.
  if (std::getenv("KVR_SIM_EMULATOR") == nullptr) {
    EXPECT_EQ(std::filesystem::status(sim.FlashDir() + "/journal.log").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }

  // 40 KiB fits; 30 KiB more does not; the first one replaced by a smaller one makes room.
  const Bytes first(40 * 1024, 0x41);
  WriteFile(sim, "/user/first.bin", first);
  EXPECT_TRUE(sim.FlashFile("/user/first.bin"));
  WriteFile(sim, "/user/second.bin", Bytes(30 * 1024, 0x42));
  EXPECT_TRUE(sim.WaitForJournal("/user/second.bin: rejected, flash full")) << sim.Journal();
  EXPECT_FALSE(sim.FlashFile("/user/second.bin"));
  WriteFile(sim, "/user/first.bin", Bytes(20 * 1024, 0x43));
  WriteFile(sim, "/user/second.bin", Bytes(30 * 1024, 0x42));
  EXPECT_TRUE(sim.WaitForJournal("/user/second.bin: stored")) << sim.Journal();
  EXPECT_TRUE(sim.FlashFile("/user/second.bin"));
  EXPECT_EQ(sim.FlashFile("/user/first.bin")->size(), 20u * 1024);
}

// Someone with access to the flash folder, while the device runs, puts links to things outside it
// in place of its settings folder, of a settings file and of the journal. The device never reaches
// through one: writes, deletes and the reset below a linked folder fail, settings behind a link
// are not read, and the journal goes on in the flash folder.
TEST(SimTest, LinksPlantedInTheFlashAreNeverFollowed) {
  namespace fs = std::filesystem;
  SimProcess sim("127.0.13.10", {"--reboot-ms", "300"});
  ASSERT_TRUE(sim.Started()) << sim.Output();
  const fs::path flash = sim.FlashDir();
  const fs::path outside = flash.string() + "-outside";  // removed with the simulator's folder
  fs::create_directories(outside);
  auto text = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(outside / "locate.cfg") << "Outside";
  std::ofstream(outside / "victim.cfg") << "untouched";
  std::ofstream(outside / "journal") << "untouched";
  std::ofstream(outside / "part") << "untouched";
  std::error_code ec;
  fs::remove_all(flash / "local", ec);
  fs::create_directory_symlink(outside, flash / "local");
  fs::remove(flash / "journal.log", ec);
  fs::create_symlink(outside / "journal", flash / "journal.log");

  // A reboot (or reset) asked for and over: the settings are read again.
  auto restart = [&](const Bytes& request) {
    const size_t before = Count(sim.Output(), "rebooted, listening");
    EXPECT_EQ(Exchange(sim.Address(), request, 6).bytes.size(), 6u);
    return WaitUntil([&] { return Count(sim.Output(), "rebooted, listening") > before; }, 5000);
  };

  WriteFile(sim, "/local/victim.cfg", Text("changed"));
  EXPECT_NE(sim.Journal().find("/local/victim.cfg: rejected, flash write failed"),
            std::string::npos)
      << sim.Journal();
  EXPECT_NE(Exchange(sim.Address(), BuildDeleteFile("/local/victim.cfg"), 6).bytes,
            (Bytes{0x5A, 0x35, 0x77, 0xA5, CMD_DELETE_FILE, STATUS_ACK}));
  ASSERT_TRUE(restart(BuildReboot())) << sim.Output();
  EXPECT_EQ(ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes).location, "");
  ASSERT_TRUE(restart(BuildResetDefault(kResetDefaultMode))) << sim.Output();
  ASSERT_TRUE(sim.WaitForJournal("reset default")) << sim.Journal();

  EXPECT_EQ(text(outside / "victim.cfg"), "untouched");
  EXPECT_EQ(text(outside / "locate.cfg"), "Outside");
  EXPECT_EQ(text(outside / "journal"), "untouched");
  EXPECT_FALSE(fs::is_symlink(flash / "journal.log"));
  EXPECT_NE(text(flash / "journal.log").find("# link"), std::string::npos);

  // A settings file that is a link, in a folder of the flash's own: not read. (A plain copy of
  // it is, so the device does read the file when it may.)
  fs::remove(flash / "local");
  fs::create_directories(flash / "local");
  fs::copy_file(outside / "locate.cfg", flash / "local" / "locate.cfg");
  ASSERT_TRUE(restart(BuildReboot())) << sim.Output();
  EXPECT_EQ(ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes).location, "Outside");
  fs::remove(flash / "local" / "locate.cfg");
  fs::create_symlink(outside / "locate.cfg", flash / "local" / "locate.cfg");
  ASSERT_TRUE(restart(BuildReboot())) << sim.Output();
  EXPECT_EQ(ParseLinkReply(Exchange(sim.Address(), BuildLink(), 196).bytes).location, "");
  // A write whose aside name is taken by a link fails without touching what it points at;
  // deleting the linked file, or every setting, takes at most the link away.
  fs::create_symlink(outside / "part", flash / "local" / "x.cfg.part");
  WriteFile(sim, "/local/x.cfg", Text("written"));
  EXPECT_NE(sim.Journal().find("/local/x.cfg: rejected, flash write failed"), std::string::npos)
      << sim.Journal();
  Exchange(sim.Address(), BuildDeleteFile(kLocationFile), 6);
  EXPECT_EQ(text(outside / "locate.cfg"), "Outside");
  if (!fs::is_symlink(flash / "local" / "locate.cfg")) {
    fs::create_symlink(outside / "locate.cfg", flash / "local" / "locate.cfg");
  }
  ASSERT_TRUE(restart(BuildResetDefault(kResetDefaultMode))) << sim.Output();
  EXPECT_EQ(text(outside / "locate.cfg"), "Outside");
  EXPECT_EQ(text(outside / "part"), "untouched");
  EXPECT_EQ(text(outside / "victim.cfg"), "untouched");
  EXPECT_EQ(text(outside / "journal"), "untouched");
}

TEST(SimTest, VersionIsTheProjectsVersion) {
  SimProcess sim("127.0.13.6", {"--version"});
  // It prints its version and ends without ever listening.
  EXPECT_FALSE(sim.Started());
  sim.Stop();
  EXPECT_EQ(sim.ExitStatus(), 0);
  EXPECT_EQ(sim.Output(), std::string("kvr-sim ") + kVersion + "\n");
}

}  // namespace
}  // namespace kvr
