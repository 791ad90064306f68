// kvrctl serve's presence check on a real link layer: in a lab of network namespaces a device
// whose link goes down turns offline, and online again when it comes back, by ARP and ICMP alone:
// the simulators' journals (one line per TCP connection) show no connection after the scan that
// found them. Needs root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/kvrctl/run_process.h"
#include "tests/lab/lab_network.h"
#include "tests/support/child_process.h"

namespace kvr::lab {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// TearDown searches for namespaces and interfaces by this same prefix, so a leftover from this lab
// fails the test.
constexpr char kPrefix[] = "kvrlabpr";
constexpr int kDevices = 2;

struct HttpReply {
  int status = 0;
  std::string body;
};

// SetUp builds the lab, starts kvrctl serve in the PC's namespace and reads the port and token
// from its output. Http uses both for each request, and Online and the test body go through Http.
// Journal bypasses the server and reads a simulator's own log.
class KvrctlPresenceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) {
      GTEST_SKIP() << "the lab needs root for its network namespaces (CI runs as root)";
    }
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    lab_.emplace(LabOptions{kPrefix, kDevices, {}});
    lab_->Down();  // what an interrupted run may have left
    const auto up = lab_->Up();
    ASSERT_TRUE(up.ok()) << up.output;

    // mkdtemp replaces the XXXXXX in place, so it needs a writable string. dir_ is set only once
    // the directory exists, and TearDown removes nothing while dir_ is empty.
    std::string dir = (std::filesystem::temp_directory_path() / "kvr-presence-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    std::vector<std::string> args{"ip", "netns", "exec", lab_->Namespace("pc")};
    for (const std::string& part : kvr::testing::KvrctlCommand(KVRCTL_PATH)) args.push_back(part);
    // Port 0 lets the system pick a free port, so the real one has to be read from the printed
    // URL.
    args.insert(args.end(), {"serve", "--listen", "127.0.0.1:0", "--presence-interval", "1",
                             "--timeout-ms", "300", "--quiet"});
    serve_.emplace(kvr::testing::ChildOptions{
        .args = args,
        .env = {"XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_RUNTIME_DIR=" + dir_},
        .merge_output = false});
    ASSERT_TRUE(serve_->Started()) << serve_->Problem();
    constexpr std::string_view kUrl = "http://127.0.0.1:";
    std::string url;
    // The URL counts only once its newline has arrived, since a partly read line could cut the
    // token short. The wait also ends when the server exits, and the empty URL then fails the next
    // check with its output.
    ASSERT_TRUE(kvr::testing::WaitUntil(
        [&] {
          const std::string out = serve_->Output();
          const size_t at = out.find(kUrl);
          if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            url = out.substr(at, out.find('\n', at) - at);
          }
          return !url.empty() || !serve_->Running();
        },
        30000));
    ASSERT_FALSE(url.empty()) << serve_->Output() << serve_->Errors();
    // stoi stops at the first character that is not a digit, so whatever follows the port is
    // ignored.
    port_ = static_cast<uint16_t>(std::stoi(url.substr(kUrl.size())));
    token_ = url.substr(url.find("#token=") + 7);
    ASSERT_EQ(token_.size(), 64u) << url;
  }

  // Runs after a skipped or failed SetUp too, hence the checks on each member. The server stops
  // first because it runs inside a namespace that Down removes.
  void TearDown() override {
    if (serve_) serve_->Stop(10000, SIGINT);
    serve_.reset();
    if (lab_) {
      const auto down = lab_->Down();
      EXPECT_TRUE(down.ok()) << down.output;
      EXPECT_TRUE(NamespacesWithPrefix(kPrefix).empty());
      EXPECT_TRUE(InterfacesWithPrefix(kPrefix).empty());
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One request to the server inside the PC's namespace.
  HttpReply Http(const std::string& method, const std::string& path, const std::string& body = "",
                 bool with_token = true) {
    HttpReply reply;
    const int fd = lab_->ConnectFrom("pc", "127.0.0.1", port_, 3000);
    if (fd < 0) return reply;
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n";
    if (with_token) request += "Authorization: Bearer " + token_ + "\r\n";
    if (!body.empty()) {
      request +=
          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n";
    }
    request += "\r\n" + body;
    const auto bytes =
        Exchange(fd, std::vector<uint8_t>(request.begin(), request.end()), size_t{1} << 22, 10000);
    ::close(fd);
    const std::string text(bytes.begin(), bytes.end());
    const size_t head_end = text.find("\r\n\r\n");
    // For "HTTP/1.1 200 OK" the prefix takes 9 characters, so substr(9, 3) gives "200". The body
    // starts after the 4 characters of the blank line.
    if (text.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
    reply.status = std::stoi(text.substr(9, 3));
    reply.body = text.substr(head_end + 4);
    return reply;
  }

  // Empty when the request fails or the device is not listed, which keeps "unknown" apart from
  // "offline".
  std::optional<bool> Online(int device) {
    const HttpReply r = Http("GET", "/api/devices");
    if (r.status != 200) return std::nullopt;
    for (const json& d : json::parse(r.body)) {
      if (d["address"] == DeviceAddress(device)) return d["online"].get<bool>();
    }
    return std::nullopt;
  }

  std::string Journal(int device) const {
    return kvr::testing::ReadWholeFile(lab_->FlashDir(DeviceNode(device)) + "/journal.log");
  }

  std::optional<Lab> lab_;
  std::string dir_;
  std::optional<kvr::testing::ChildProcess> serve_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(KvrctlPresenceLab, ADeviceThatGoesAwayTurnsOfflineAndBackWithoutAConnection) {
  // A scan finds both devices (it connects to each: that is its probe).
  HttpReply r = Http("POST", "/api/scan", R"({"ranges": ["10.77.0.0/24"]})");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string job = "/api/jobs/" + std::to_string(json::parse(r.body)["job"].get<int>());
  ASSERT_TRUE(kvr::testing::WaitUntil(
      [&] {
        // r is captured by reference, so after the wait it holds the job's last reply, which the
        // next check reads.
        r = Http("GET", job);
        return r.status == 200 && json::parse(r.body)["state"] != "running";
      },
      30000, 100));
  ASSERT_EQ(json::parse(r.body)["state"], "done") << r.body;
  ASSERT_EQ(Online(1), true);
  ASSERT_EQ(Online(2), true);
  // Taken after the scan has finished and before the link changes, so any later connection shows
  // up as a difference. Checking that journal2 is not empty proves that connections do get logged;
  // otherwise two empty journals would match at the end.
  const std::string journal1 = Journal(1);
  const std::string journal2 = Journal(2);
  ASSERT_NE(journal2, "") << "the scan's probe is journalled";

  // Device 2 leaves the network: a round or two later it is offline, device 1 still online.
  ASSERT_TRUE(lab_->SetLink(DeviceNode(2), false).ok());
  // An empty optional does not equal false, so a failed request cannot pass for offline.
  EXPECT_TRUE(kvr::testing::WaitUntil([&] { return Online(2) == false; }, 30000, 200));
  EXPECT_EQ(Online(1), true);
  r = Http("GET", "/api/presence");
  ASSERT_EQ(r.status, 200);
  const json presence = json::parse(r.body);
  EXPECT_EQ(presence["online"], 1) << r.body;
  EXPECT_EQ(presence["offline"], 1) << r.body;
  EXPECT_EQ(presence["interval_s"], 1) << r.body;
  EXPECT_TRUE(presence["checked"].is_string()) << r.body;
  r = Http("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("address=\"" + DeviceAddress(2) + "\""), std::string::npos) << r.body;
  // The newline ends the value: without it, a count such as 10 would match as well.
  EXPECT_NE(r.body.find("kvr_devices{state=\"offline\"} 1\n"), std::string::npos) << r.body;
  // The same request without the Authorization header has to be refused.
  EXPECT_EQ(Http("GET", "/metrics", "", false).status, 401);

  // Back on the network: online again.
  ASSERT_TRUE(lab_->SetLink(DeviceNode(2), true).ok());
  EXPECT_TRUE(kvr::testing::WaitUntil([&] { return Online(2) == true; }, 30000, 200));
  EXPECT_EQ(Online(1), true);

  // Rounds every second for all that time, and not one TCP connection to either device.
  EXPECT_EQ(Journal(1), journal1);
  EXPECT_EQ(Journal(2), journal2);
}

}  // namespace
}  // namespace kvr::lab
