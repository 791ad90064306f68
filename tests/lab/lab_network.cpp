/*
 * Runs the lab script as a child process and opens TCP connections to the hosts it sets up. A Lab
 * takes a lock for its prefix and makes a state directory, then hands both names to the script
 * through the environment; Up, Down and SetLink all go through Script. SimPid, InNamespace and
 * ConnectFrom depend on what a started lab leaves in that directory and under /run/netns, so they
 * follow Up. The Device functions compute what a test should expect of device n. A descriptor from
 * ConnectFrom can go straight to Exchange, and the caller closes it.
 */
#include "tests/lab/lab_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "tests/support/child_process.h"

namespace kvr::lab {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than a whole run of the acceptance suite.
constexpr int kLockWaitMs = 300000;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll() takes a negative time-out as waiting for ever.
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int timeout_ms, bool echo) {
  CommandResult result;
  if (argv.empty()) return result;
  testing::ChildResult run = testing::RunChild({.args = argv, .env = env}, timeout_ms, {}, echo);
  result.finished = run.finished;
  result.exit_code = run.exit_status;
  result.output = std::move(run.out);
  // Only a program that started and overran gets this note, so a failed start is not mistaken for
  // a time-out.
  if (run.started && !run.finished) {
    result.output += "\n[killed after " + std::to_string(timeout_ms) + " ms]\n";
  }
  return result;
}

bool IsRoot() {
  return geteuid() == 0;
}

std::string DeviceNode(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "d%02d", n);
  return text;
}

std::string DeviceAddress(int n) {
  return "10.77.0." + std::to_string(10 + n);
}

// The last byte is n, which keeps the MACs distinct up to device 255. Device 3 gets
// 02:5e:91:c3:6a:03.
std::array<uint8_t, 6> DeviceMac(int n) {
  const uint8_t fifth = n == 1 ? 0x60 : n == 2 ? 0xAF : 0x6A;
  return {0x02, 0x5E, 0x91, 0xC3, fifth, static_cast<uint8_t>(n)};
}

uint8_t DeviceModel(int n) {
  static constexpr std::array<uint8_t, 10> kModels{0xB0, 0xB1, 0xB2, 0xB3, 0xB4,
                                                   0xB6, 0xB7, 0xB8, 0xD0, 0xF0};
  // Devices count from 1 and the table repeats: device 10 gets 0xF0, device 11 gets 0xB0 again.
  return kModels[static_cast<size_t>(n - 1) % kModels.size()];
}

std::string DeviceLocation(int n) {
  return "Lab bench " + DeviceNode(n).substr(1);
}

int DeviceRssi(int n) {
  return -(40 + n);
}

std::string LowerMacText(const std::array<uint8_t, 6>& mac) {
  // Six pairs of digits, five colons and the closing NUL make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string UpperMacText(const std::array<uint8_t, 6>& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

Lab::Lab(LabOptions options) : options_(std::move(options)) {
  // Test runs from other build directories of this machine use the same names: one lab of a
  // prefix at a time. The lock goes with the process, so a killed run holds nobody up.
  lock_fd_ =
      open(("/tmp/" + options_.prefix + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock is tried without blocking, so the wait can end at the time-out. O_CLOEXEC on the
  // descriptor matters here: a program started by the script and still running would otherwise
  // inherit it and keep the lock held.
  locked_ = lock_fd_ >= 0 &&
            testing::WaitUntil([this] { return flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; },
                               kLockWaitMs, 200);
  std::string pattern = "/tmp/" + options_.prefix + ".XXXXXX";
  // mkdtemp writes the real name over the X's in place. On failure state_dir_ stays empty.
  if (mkdtemp(pattern.data()) != nullptr) state_dir_ = pattern;
}

Lab::~Lab() {
  if (up_) Down();
  // The lab removes its state directory on the way down; an empty one left by a failed start goes
  // here.
  std::error_code ignored;
  if (!state_dir_.empty()) std::filesystem::remove(state_dir_, ignored);
  // Closing releases the lock, so it comes last, after Down and the removal that need the prefix
  // to be ours.
  if (lock_fd_ >= 0) close(lock_fd_);
}

CommandResult Lab::Script(const std::vector<std::string>& args, int timeout_ms) const {
  std::vector<std::string> argv{"/bin/bash", KVR_LAB_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env{"LAB_PREFIX=" + options_.prefix, "LAB_STATE=" + state_dir_,
                               "LAB_DEVICES=" + std::to_string(options_.devices)};
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  return RunCommand(argv, env, timeout_ms);
}

CommandResult Lab::Up() {
  if (!locked_) {
    return {true, 1,
            "another test run has held the lab " + options_.prefix + " for " +
                std::to_string(kLockWaitMs / 1000) + " s"};
  }
  // Set before the script runs, so that a start that fails halfway is still taken down by the
  // destructor.
  up_ = true;
  return Script({"up"});
}

CommandResult Lab::Down() {
  if (!locked_) return {true, 1, "the lab " + options_.prefix + " belongs to another test run"};
  auto result = Script({"down"});
  // A failed take-down leaves the lab marked as up, and the destructor tries once more.
  up_ = !result.ok();
  return result;
}

CommandResult Lab::SetLink(const std::string& node, bool up) const {
  return Script({"link", node, up ? "up" : "down"}, 10000);
}

std::string Lab::FlashDir(const std::string& node) const {
  return state_dir_ + "/" + node + "/flash";
}

std::optional<int> Lab::SimPid(const std::string& node) const {
  std::ifstream in(state_dir_ + "/" + node + "/sim.pid");
  int pid = 0;
  // A missing file, text that is no number and a pid of zero or below all end as nullopt.
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

CommandResult Lab::InNamespace(const std::string& node, std::vector<std::string> argv,
                               int timeout_ms) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", Namespace(node)});
  return RunCommand(argv, {}, timeout_ms);
}

int Lab::ConnectFrom(const std::string& node, const std::string& address, uint16_t port,
                     int timeout_ms) const {
  // A socket belongs to the namespace of the thread that made it, so a short-lived thread enters
  // the namespace and makes it; the test's own thread stays where it is.
  int fd = -1;
  // The join below comes before fd is read, so the two threads never touch it at once. If either
  // the open or setns fails, fd keeps its -1.
  std::thread maker([&] {
    const int ns_fd = open(("/run/netns/" + Namespace(node)).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return;
    if (setns(ns_fd, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    close(ns_fd);
  });
  maker.join();
  if (fd < 0) return -1;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  // The socket is non-blocking, so connect normally reports EINPROGRESS. poll then shows it
  // writable after a refusal as well as after success, and only SO_ERROR tells them apart. errno
  // is tested first, before poll can overwrite it.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    pollfd pfd{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || poll(&pfd, 1, timeout_ms) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

std::vector<std::string> NamespacesWithPrefix(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error_code a missing /run/netns gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    // The dash keeps prefix "kvrlabs" from matching "kvrlabsw-pc".
    if (name.starts_with(prefix + "-")) found.push_back(name);
  }
  return found;
}

std::vector<std::string> InterfacesWithPrefix(const std::string& prefix) {
  std::vector<std::string> found;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return found;
  for (const struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
    // The name is copied into the vector, since if_freenameindex frees the original. The list ends
    // at the entry with index 0.
    if (std::string_view(entry->if_name).starts_with(prefix)) found.emplace_back(entry->if_name);
  }
  if_freenameindex(names);
  return found;
}

std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& request, size_t want,
                              int timeout_ms) {
  std::vector<uint8_t> reply;
  // One deadline covers sending and receiving together.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t sent = 0;
  while (sent < request.size() && MillisecondsLeft(deadline) > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
    // would end the test program.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return reply;
    } else {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, MillisecondsLeft(deadline));
    }
  }
  while (reply.size() < want && MillisecondsLeft(deadline) > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, MillisecondsLeft(deadline)) <= 0) continue;
    uint8_t buffer[1024];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    // A read takes whatever has arrived, so the reply can be longer than `want`; after a time-out
    // or a close it is shorter.
    if (n > 0) reply.insert(reply.end(), buffer, buffer + n);
  }
  return reply;
}

}  // namespace kvr::lab
