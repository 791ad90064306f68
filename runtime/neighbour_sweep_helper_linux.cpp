/*
 * Runs a neighbour sweep through a separate helper process and turns its text output into answers;
 * the argument check, line formatting and capability drop for the helper's own side are here too.
 * Start picks the interface and decides whether the hosts form one block the helper can take;
 * Spawn launches it and waits for its "ready" line. From then on Next calls Read, which passes
 * bytes through HelperLineReader and ParseArpHelperLine to Handle, and Handle queues answers in
 * pending_ for Next to hand out. A broken or cut-off stream ends in Fail, which marks whatever is
 * still open as unchecked. When the helper cannot begin, the calls go to the fallback sweep
 * instead.
 */
#include "runtime/neighbour_sweep_helper_linux.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>

#include "protocol/text.h"

namespace kvr {

namespace {

using Clock = std::chrono::steady_clock;

// How long the helper may take to open its socket and begin.
constexpr int kReadyTimeoutMs = 5000;
constexpr size_t kMaxInterfaceName = 15;  // IFNAMSIZ - 1
// With the word "reason " in front this makes a line of 127 characters, within the 160 of
// kArpHelperMaxLine.
constexpr size_t kMaxReason = 120;
// How long a helper that has finished, or was told to stop, may take to exit.
constexpr int kExitTimeoutMs = 2000;

// The whole text has to be the number: "12x" or an empty string gives nothing. The limit of six
// characters keeps the value far below the range of int, so from_chars cannot overflow before the
// bounds are tested.
std::optional<int> ParseCount(std::string_view text, int low, int high) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Space fails the test as well, so an accepted word cannot split into two fields of an output
// line.
bool PrintableWord(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Printable ASCII only, one line, at most `max` characters.
std::string PlainText(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    // A newline ends the text, while other control characters and bytes from 0x7F up become '?',
    // so foreign text can be put into a message or a protocol line without breaking it.
    if (c == '\n') break;
    if (out.size() == max) break;
    out += (c >= ' ' && c < 0x7F) ? c : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string NetText(const LinkNet& net) {
  int bits = 0;
  for (uint32_t m = net.mask; m & 0x80000000u; m <<= 1) ++bits;
  return Ipv4Text(net.address) + "/" + std::to_string(bits);
}

// "FIRST-LAST" or "ADDRESS/BITS" (every address of the block but its network and broadcast
// addresses, from /30 on).
bool ParseRange(std::string_view text, uint32_t* first, uint32_t* last) {
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto a = ParseIpv4(text.substr(0, dash));
    const auto b = ParseIpv4(text.substr(dash + 1));
    if (!a || !b || *a > *b) return false;
    *first = *a;
    *last = *b;
    return true;
  }
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto a = ParseIpv4(text.substr(0, slash));
    const auto bits = ParseCount(text.substr(slash + 1), 0, 32);
    if (!a || !bits) return false;
    // /0 is a case of its own because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    *first = *a & mask;
    *last = *first | ~mask;
    if (*bits <= 30) {
      ++*first;
      --*last;
    }
    return true;
  }
  const auto a = ParseIpv4(text);
  if (!a) return false;
  *first = *last = *a;
  return true;
}

}  // namespace

// Exactly one of request and error is filled in: each refusal returns with a message, and the
// request is stored only after the last check has passed. Options may stand before, between or
// after the two positional arguments.
ArpHelperArguments CheckArpHelperArguments(const std::vector<std::string>& args,
                                           const std::vector<LinkInterface>& interfaces) {
  ArpHelperArguments result;
  ArpHelperRequest request;
  std::vector<std::string_view> positional;
  bool timeout_seen = false;
  bool passes_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--timeout-ms" || arg == "--passes") {
      const bool timeout = arg == "--timeout-ms";
      // An option given twice is refused like one whose value is missing, so the last value cannot
      // silently replace the first.
      if ((timeout ? timeout_seen : passes_seen) || i + 1 == args.size()) {
        result.error = std::string(arg) + " needs one value";
        return result;
      }
      const auto value = timeout ? ParseCount(args[i + 1], 1, kArpHelperMaxTimeoutMs)
                                 : ParseCount(args[i + 1], 1, kArpHelperMaxPasses);
      if (!value) {
        result.error = std::string(arg) + ": " +
                       (timeout ? "1 to " + std::to_string(kArpHelperMaxTimeoutMs)
                                : "1 to " + std::to_string(kArpHelperMaxPasses)) +
                       " expected";
        return result;
      }
      (timeout ? request.timeout_ms : request.passes) = *value;
      (timeout ? timeout_seen : passes_seen) = true;
      // Steps over the value, which would otherwise be taken for a positional argument.
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      // Text from the command line is cleaned and cut before it is quoted in a message, here and
      // in the refusals below.
      result.error = "unknown option " + PlainText(arg, 40);
      return result;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    result.error = "an interface and a range expected";
    return result;
  }
  const std::string_view name = positional[0];
  // Points into the caller's interface list, so from here on the name used is the system's own and
  // not the argument's.
  const LinkInterface* li = nullptr;
  if (PrintableWord(name, kMaxInterfaceName)) {
    for (const auto& candidate : interfaces) {
      if (candidate.name == name) li = &candidate;
    }
  }
  if (!li) {
    result.error = "no interface " + PlainText(name, 40);
    return result;
  }
  if (li->loopback || !li->has_mac || !li->up) {
    result.error = li->name + " is not an Ethernet-like interface that is up";
    return result;
  }
  if (!ParseRange(positional[1], &request.first, &request.last)) {
    result.error =
        "not a range: " + PlainText(positional[1], 40) + " (FIRST-LAST or ADDRESS/BITS expected)";
    return result;
  }
  const uint64_t count = uint64_t{request.last} - request.first + 1;
  if (count > kArpHelperMaxAddresses) {
    result.error = "the range holds " + std::to_string(count) + " addresses, more than " +
                   std::to_string(kArpHelperMaxAddresses);
    return result;
  }
  // Collects the subnets that did not match, for the message at the end.
  std::string nets;
  for (const auto& net : li->nets) {
    // A subnet is one block: holding both ends, it holds the whole range.
    if (net.Holds(request.first) && net.Holds(request.last)) {
      request.interface_name = li->name;
      // The sender address is the interface's own one on the matching subnet; it is worked out
      // here and is not an argument.
      request.source = net.address;
      result.request = request;
      return result;
    }
    nets += (nets.empty() ? "" : ", ") + NetText(net);
  }
  result.error = Ipv4Text(request.first) + "-" + Ipv4Text(request.last) +
                 " is not on a subnet of " + li->name + " (" + (nets.empty() ? "none" : nets) + ")";
  return result;
}

// Writes the range as FIRST-LAST, which ParseRange takes literally; the ADDRESS/BITS form would
// lose its two end addresses. The source is left out because CheckArpHelperArguments derives it
// again.
std::vector<std::string> ArpHelperArgv(const ArpHelperRequest& request) {
  return {"--timeout-ms",
          std::to_string(request.timeout_ms),
          "--passes",
          std::to_string(request.passes),
          request.interface_name,
          Ipv4Text(request.first) + "-" + Ipv4Text(request.last)};
}

std::string FormatArpHelperLine(const ArpHelperLine& line) {
  switch (line.kind) {
    case ArpHelperLine::Kind::kReady:
      return "ready " + line.text + "\n";
    case ArpHelperLine::Kind::kFound:
      return "found " + Ipv4Text(line.address) + " " + MacText(line.mac) + "\n";
    case ArpHelperLine::Kind::kUnchecked:
      return "unchecked " + Ipv4Text(line.address) + "\n";
    case ArpHelperLine::Kind::kReason:
      // Cut at the first newline and at kMaxReason, so a long or multi-line system message still
      // makes one line that the parser accepts.
      return "reason " + PlainText(line.text, kMaxReason) + "\n";
    case ArpHelperLine::Kind::kEnd:
      break;
  }
  return "end\n";
}

// The inverse of FormatArpHelperLine, and strict: an unknown word, a missing field or surplus text
// gives nothing, which Read treats as the end of the sweep.
std::optional<ArpHelperLine> ParseArpHelperLine(std::string_view line) {
  if (line.size() > kArpHelperMaxLine) return std::nullopt;
  ArpHelperLine out;
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  // "end" takes no argument, so even "end" followed by a space is refused.
  if (word == "end" && space == std::string_view::npos) {
    out.kind = ArpHelperLine::Kind::kEnd;
    return out;
  }
  if (word == "ready") {
    if (!PrintableWord(rest, kMaxInterfaceName)) return std::nullopt;
    out.kind = ArpHelperLine::Kind::kReady;
    out.text = std::string(rest);
    return out;
  }
  if (word == "reason") {
    // A reason must already be in the form PlainText produces; one with a control character or a
    // trailing space differs from its cleaned copy and is refused.
    if (rest.empty() || rest.size() > kMaxReason || PlainText(rest, kMaxReason) != rest) {
      return std::nullopt;
    }
    out.kind = ArpHelperLine::Kind::kReason;
    out.text = std::string(rest);
    return out;
  }
  if (word == "unchecked") {
    const auto a = ParseIpv4(rest);
    if (!a) return std::nullopt;
    out.kind = ArpHelperLine::Kind::kUnchecked;
    out.address = *a;
    return out;
  }
  if (word == "found") {
    const auto gap = rest.find(' ');
    if (gap == std::string_view::npos) return std::nullopt;
    const auto a = ParseIpv4(rest.substr(0, gap));
    const std::string_view mac_text = rest.substr(gap + 1);
    // Six pairs of digits and five separators make 17 characters; other lengths are refused before
    // ParseMacText sees them.
    const auto mac = mac_text.size() == 17 ? ParseMacText(mac_text) : std::nullopt;
    if (!a || !mac) return std::nullopt;
    out.kind = ArpHelperLine::Kind::kFound;
    out.address = *a;
    out.mac = *mac;
    return out;
  }
  return std::nullopt;
}

// Bytes after the last newline stay in partial_ until the next call, so a line may arrive in
// several reads. A line of exactly 160 characters passes; one more before its newline breaks the
// reader for good, which also bounds the memory a stream without newlines can take.
bool HelperLineReader::Feed(std::string_view bytes, std::vector<std::string>* lines) {
  if (broken_) return false;
  for (char c : bytes) {
    if (c == '\n') {
      lines->push_back(std::move(partial_));
      partial_.clear();
    } else if (partial_.size() == kArpHelperMaxLine) {
      broken_ = true;
      return false;
    } else {
      partial_ += c;
    }
  }
  return true;
}

namespace {

// stat follows symbolic links, so type, mode and owner are those of the file that would really
// run.
bool TrustedProgram(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != getuid()) return false;
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindArpHelper() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  const std::string self(buf, static_cast<size_t>(n));
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string dir = self.substr(0, slash);
  std::vector<std::string> candidates{dir + "/" + kArpHelperName};
  // For a program in /opt/x/bin this gives /opt/x/libexec/kvr-ip-scanner; the copy beside the
  // program is tried first.
  if (const auto up = dir.rfind('/'); up != std::string::npos) {
    candidates.push_back(dir.substr(0, up) + "/libexec/kvr-ip-scanner/" + kArpHelperName);
  }
  for (const auto& c : candidates) {
    if (TrustedProgram(c)) return c;
  }
  return "";
}

NeighbourSweepHelperLinux::NeighbourSweepHelperLinux(std::string helper_path,
                                                     std::unique_ptr<NeighbourSweep> fallback)
    : helper_path_(std::move(helper_path)), fallback_(std::move(fallback)) {}

NeighbourSweepHelperLinux::~NeighbourSweepHelperLinux() {
  // A sweep cut short has its helper killed at once; one that has said "end" gets time to exit by
  // itself.
  Reap(!finished_);
}

std::string NeighbourSweepHelperLinux::Method() const {
  if (use_fallback_ && fallback_) {
    return fallback_->Method() + (fallback_why_.empty() ? "" : "; " + fallback_why_);
  }
  return (interface_name_.empty() ? std::string("raw ARP") : "raw ARP on " + interface_name_) +
         " through " + kArpHelperName;
}

bool NeighbourSweepHelperLinux::Start(const std::vector<uint32_t>& hosts, uint32_t source,
                                      int timeout_ms, int passes, std::string* error) {
  // Has to come before the state is reset, because finished_ still tells here how the previous
  // sweep ended.
  Reap(!finished_);
  use_fallback_ = false;
  fallback_why_.clear();
  interface_name_.clear();
  hosts_ = hosts;
  index_of_.clear();
  answered_.assign(hosts.size(), false);
  reported_unchecked_.assign(hosts.size(), false);
  pending_.clear();
  unchecked_.clear();
  unchecked_reason_.clear();
  helper_reason_.clear();
  reader_ = HelperLineReader();
  ready_ = false;
  finished_ = false;

  const auto interfaces = ReadLinkInterfaces();
  const LinkInterface* li = PickSweepInterface(interfaces, hosts, source);
  if (!li || !li->has_mac) {
    // No link to ask on: nothing is on a local link, so nothing resolves.
    finished_ = true;
    return true;
  }
  std::vector<uint32_t> on_link;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Hosts off the link are left out of index_of_, so they end up neither answered nor unchecked.
    // A repeated address is entered once, under its first index, so that the size of on_link
    // counts distinct addresses.
    if (!li->OnLink(hosts[i])) continue;
    if (index_of_.emplace(hosts[i], i).second) on_link.push_back(hosts[i]);
  }
  if (on_link.empty()) {
    finished_ = true;
    return true;
  }
  const auto [low, high] = std::minmax_element(on_link.begin(), on_link.end());
  ArpHelperRequest request;
  request.interface_name = li->name;
  request.first = *low;
  request.last = *high;
  // The helper refuses values out of range, so they are brought into it here: 90000 ms becomes
  // 60000.
  request.timeout_ms = std::clamp(timeout_ms, 1, kArpHelperMaxTimeoutMs);
  request.passes = std::clamp(passes, 1, kArpHelperMaxPasses);
  const bool one_net = std::any_of(li->nets.begin(), li->nets.end(), [&](const LinkNet& n) {
    return n.Holds(request.first) && n.Holds(request.last);
  });
  // Since on_link holds distinct addresses, it has no gaps exactly when its size equals the span.
  // With .10, .11 and .13 the span is 4 but the size 3, so the helper is not used; it would also
  // ask .12, which nobody wanted.
  const uint64_t span = uint64_t{request.last} - request.first + 1;
  std::string why;
  if (!one_net || span != on_link.size() || span > kArpHelperMaxAddresses) {
    why = std::string(kArpHelperName) + " takes one block of a subnet of at most " +
          std::to_string(kArpHelperMaxAddresses) + " addresses";
  } else if (interface_name_ = li->name; Spawn(request, &why)) {
    // Spawn may already have read some answers along with "ready", hence the test of answered_.
    // Setting it also makes Handle skip a later line about the same address.
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (li->Owns(hosts[i]) && !answered_[i]) {
        answered_[i] = true;
        pending_.push_back({i, li->mac});  // the kernel never asks the link for its own address
      }
    }
    return true;
  }
  interface_name_.clear();
  use_fallback_ = true;
  fallback_why_ = why;
  if (!fallback_) {
    finished_ = true;
    if (error) *error = why;
    return false;
  }
  // The fallback gets the caller's full list, not on_link, so its indexes mean the same to the
  // caller.
  return fallback_->Start(hosts, source, timeout_ms, passes, error);
}

// Returns true once the helper has said "ready"; on failure it leaves no process or descriptor
// behind and fills `why`. interface_name_ must be set before the call, since Handle compares the
// "ready" line with it.
bool NeighbourSweepHelperLinux::Spawn(const ArpHelperRequest& request, std::string* why) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other programs this process starts; the copies made
  // by dup2 as descriptors 1 and 2 do not carry the flag, so the helper keeps those.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    *why = std::string(kArpHelperName) + " could not start: " + strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  std::vector<std::string> args = ArpHelperArgv(request);
  std::vector<char*> argv;
  argv.push_back(helper_path_.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};  // the helper reads no environment; none is handed on

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, helper_path_.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the write ends must go, or Read would never see the end of the output
  // after the helper has died.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    *why = std::string(kArpHelperName) + " could not start: " + strerror(rc);
    return false;
  }
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Read drains the pipe until nothing is left, and StderrText reads without polling first; on
  // blocking descriptors either could hang on a quiet helper.
  fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, fcntl(err_fd_, F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  // One Read may return with only part of a line, so it is repeated with the time that is left. It
  // ends early when Fail sets finished_.
  while (!ready_ && !finished_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    Read(static_cast<int>(left.count()));
  }
  // Tested before finished_: a short sweep can deliver "ready" and "end" in the same read, and its
  // answers then wait in pending_.
  if (ready_) return true;
  // Not begun: its own words when it said why, otherwise that it took too long.
  *why = unchecked_reason_.empty() ? std::string(kArpHelperName) + " did not begin within " +
                                         std::to_string(kReadyTimeoutMs) + " ms"
                                   : unchecked_reason_;
  // Does nothing if Fail has already reaped the helper. The marks of the failed attempt are then
  // cleared, so they do not pass for results of the sweep.
  Reap(true);
  finished_ = false;
  unchecked_.clear();
  unchecked_reason_.clear();
  return false;
}

// Takes what one read returns and keeps its first line, up to 200 characters. The helper's name is
// removed from the front because the message it is added to already starts with it.
std::string NeighbourSweepHelperLinux::StderrText() {
  if (err_fd_ < 0) return "";
  char buf[512];
  const ssize_t n = read(err_fd_, buf, sizeof(buf));
  if (n <= 0) return "";
  std::string text = PlainText(std::string_view(buf, static_cast<size_t>(n)), 200);
  const std::string prefix = std::string(kArpHelperName) + ": ";
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

bool NeighbourSweepHelperLinux::Read(int wait_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  // A timeout or an interrupted poll is not the end of the output, so the caller is told to go on.
  if (poll(&p, 1, std::max(wait_ms, 0)) <= 0) return true;
  std::vector<std::string> lines;
  bool eof = false;
  char buf[16384];
  // At most 64 reads of 16 KiB, 1 MiB in all, so a helper that writes without pause cannot hold
  // the caller here; the rest waits for the next call.
  for (int chunk = 0; chunk < 64; ++chunk) {
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n == 0) {
      eof = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!reader_.Feed(std::string_view(buf, static_cast<size_t>(n)), &lines)) {
      Fail(std::string("the output of ") + kArpHelperName + " was not understood");
      return false;
    }
  }
  // Lines are handled before the end of file is looked at, so a final "end" read together with the
  // closing of the pipe still counts as a normal finish. Anything after "end" is ignored.
  for (const auto& text : lines) {
    if (finished_) break;
    const auto line = ParseArpHelperLine(text);
    if (!line) {
      Fail(std::string("the output of ") + kArpHelperName + " was not understood");
      return false;
    }
    Handle(*line);
  }
  if (finished_) return false;
  if (eof) {
    // Has to be read before Fail, which closes the error pipe through Reap.
    const std::string said = StderrText();
    Fail(std::string(kArpHelperName) + (ready_ ? " stopped before the end" : " could not start") +
         (said.empty() ? "" : ": " + said));
    return false;
  }
  return true;
}

void NeighbourSweepHelperLinux::Handle(const ArpHelperLine& line) {
  const auto bad = [this] {
    Fail(std::string("the output of ") + kArpHelperName + " was not understood");
  };
  if (line.kind == ArpHelperLine::Kind::kReady) {
    // "ready" must come first, once, and name the interface that was asked for; any other line
    // before it fails the sweep.
    if (ready_ || line.text != interface_name_) return bad();
    ready_ = true;
    return;
  }
  if (!ready_) return bad();
  switch (line.kind) {
    case ArpHelperLine::Kind::kFound:
    case ArpHelperLine::Kind::kUnchecked: {
      const auto it = index_of_.find(line.address);
      // An address that was not asked for shows that the output cannot be relied on, so the whole
      // sweep fails instead of skipping the line.
      if (it == index_of_.end()) return bad();
      const size_t i = it->second;
      if (answered_[i] || reported_unchecked_[i]) return;  // each once
      if (line.kind == ArpHelperLine::Kind::kFound) {
        answered_[i] = true;
        pending_.push_back({i, line.mac});
      } else {
        reported_unchecked_[i] = true;
        unchecked_.push_back(i);
      }
      return;
    }
    case ArpHelperLine::Kind::kReason:
      // Kept apart until "end": if the stream breaks first, Fail gives its own reason instead.
      if (helper_reason_.empty()) helper_reason_ = line.text;
      return;
    case ArpHelperLine::Kind::kEnd:
      finished_ = true;
      unchecked_reason_ = helper_reason_;
      // Its exit (the socket's close waits for every CPU) is not waited for here: the caller
      // goes on with the answers, and the next Start or the end of the sweep reaps it.
      ReapIfGone();
      return;
    case ArpHelperLine::Kind::kReady:
      break;
  }
}

void NeighbourSweepHelperLinux::Fail(const std::string& reason) {
  // What the helper had not told is not known: every address without an answer counts as not
  // checked, never as silent.
  for (const auto& [address, i] : index_of_) {
    if (!answered_[i] && !reported_unchecked_[i]) {
      reported_unchecked_[i] = true;
      unchecked_.push_back(i);
    }
  }
  // The map is walked in no particular order, so the indexes are sorted. Answers already in
  // pending_ stay, and Next still hands them out.
  std::sort(unchecked_.begin(), unchecked_.end());
  unchecked_reason_ = reason;
  finished_ = true;
  Reap(true);
}

void NeighbourSweepHelperLinux::Reap(bool kill_first) {
  // Closed before the wait, so a helper that is still writing gets an error instead of blocking on
  // a full pipe.
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  if (pid_ > 0) {
    if (kill_first) kill(pid_, SIGKILL);
    // A helper that has said "end" is closing its socket; it gets a bounded while for that.
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
    while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
      usleep(1000);
    }
    // Zero means still running after the two seconds. If the loop above has already collected the
    // child, this call returns -1 and nothing is killed.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (err_fd_ >= 0) close(err_fd_);
  err_fd_ = -1;
}

// Does not wait: if the helper is still exiting, pid_ and err_fd_ are kept for a later Reap to
// clean up.
void NeighbourSweepHelperLinux::ReapIfGone() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    if (err_fd_ >= 0) close(err_fd_);
    err_fd_ = -1;
  }
}

bool NeighbourSweepHelperLinux::Next(int wait_ms, std::vector<SweepAnswer>* answers) {
  if (use_fallback_) return fallback_ && fallback_->Next(wait_ms, answers);
  // Answers already queued are handed out at once, without waiting for more output.
  if (pending_.empty() && !finished_) Read(wait_ms);
  answers->insert(answers->end(), pending_.begin(), pending_.end());
  pending_.clear();
  // The queue is emptied before this, so the call that first returns false also carries the last
  // answers.
  return !finished_;
}

std::vector<size_t> NeighbourSweepHelperLinux::Unchecked() const {
  if (use_fallback_ && fallback_) return fallback_->Unchecked();
  return unchecked_;
}

std::string NeighbourSweepHelperLinux::UncheckedReason() const {
  if (use_fallback_ && fallback_) return fallback_->UncheckedReason();
  return unchecked_reason_;
}

// Linux keeps capability sets per thread, and pid 0 in the header means the calling one, so this
// belongs before other threads are started.
bool DropAllCapabilities() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Older kernels have no ambient set; then there is nothing to clear.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits the 64-bit sets into two 32-bit halves, so both elements have to be passed as
  // zero.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) return false;
  // Reads the sets back, so that true rests on what the kernel now reports and not just on capset
  // having succeeded.
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, now) != 0) return false;
  for (const auto& d : now) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
  }
  return true;
}

}  // namespace kvr
