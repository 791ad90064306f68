#include "sim/sim_server.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "protocol/text.h"
#include "sim/sim_net.h"

namespace kvr::sim {

namespace {
constexpr size_t kMaxRequestBytes = 1024;  // no request is longer; more is not kept
constexpr size_t kJournalRawBytes = 64;    // raw transfers are journalled by their start only
constexpr auto kLinkGrace = std::chrono::milliseconds(20);
constexpr auto kHeaderGrace = std::chrono::milliseconds(200);
// After answering a reboot the device waits for the PC to take the reply before it goes away.
constexpr auto kRebootAfterReply = std::chrono::milliseconds(300);
constexpr auto kRelistenRetry = std::chrono::milliseconds(100);
constexpr int kMaxPollMs = 100;  // bounds how late a stop request is seen
// Bytes of raw transfers held at once, over all connections: two files of the largest size the
// flash takes. Beyond it the transfer that stalled longest is dropped.
constexpr size_t kMaxTransferBytes = 2 * (kMaxFlashFileSize + 1);
// One wake-up reads at most this much from a connection, so a fast sender cannot starve others.
constexpr int kMaxReadsPerWake = 16;
// Descriptors kept free of connections for the journal and flash files.
constexpr size_t kReservedDescriptors = 32;
// Out of descriptors, a connection that has been quiet this long is closed for a new one.
constexpr auto kStalledForRoom = std::chrono::milliseconds(1000);
// Out of descriptors with nothing to close, the listener is left alone this long (or until a
// connection closes) instead of being polled, readable as it stays, in a busy loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(250);

std::string HexBytes(ByteView bytes, size_t limit) {
  std::string text;
  const size_t n = std::min(limit, bytes.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) text.push_back(' ');
    text += Hex2(bytes[i]);
  }
  if (bytes.size() > n) text += " ...(+" + std::to_string(bytes.size() - n) + " bytes)";
  return text;
}

// The files that hold a key: the journal names their size, never their bytes.
bool IsKeyFile(std::string_view device_path) {
  const size_t slash = device_path.rfind('/');
  std::string name(device_path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name == "ap_key.cfg" || name == "sta_key.cfg" || name == "web_key.cfg";
}

// Received bytes as the journal shows them: keys (a key file's data, the key of the web key
// command) are left out.
std::string JournalBytes(ByteView bytes, size_t limit, const std::optional<UploadHeader>& upload) {
  if (upload && IsKeyFile(upload->path)) {
    return "(" + std::to_string(bytes.size()) + " bytes of a key, not shown)";
  }
  constexpr size_t kWebKeyAt = 6;  // magic, command, key length, then the key
  if (!upload && bytes.size() > kWebKeyAt && bytes[4] == CMD_SET_WEB_KEY) {
    return HexBytes(bytes.first(kWebKeyAt), kWebKeyAt) + " (" +
           std::to_string(bytes.size() - kWebKeyAt) + " bytes of a key, not shown)";
  }
  return HexBytes(bytes, limit);
}
}  // namespace

struct SimServer::Connection {
  net::Socket fd = net::kNoSocket;
  uint64_t seq = 0;      // order of acceptance
  bool started = false;  // first bytes or close seen: its role (request or transfer) is fixed
  std::string peer;
  Bytes received;
  size_t received_total = 0;
  std::optional<UploadHeader> upload;  // set: this connection carries a raw transfer
  bool done = false;                   // request handled or transfer taken; later bytes ignored
  bool peer_closed = false;
  bool logged = false;
  bool reboot_pending = false;
  std::optional<Clock::time_point> grace_until;
  Bytes reply;
  std::optional<Clock::time_point> reply_at;
  Bytes second_piece;
  std::optional<Clock::time_point> second_at;
  Bytes out;
  Clock::time_point last_activity;
  Clock::time_point accepted_at;
};

SimServer::SimServer(SimOptions options, std::ostream& out)
    : options_(std::move(options)),
      out_(out),
      flash_(options_.flash_dir),
      device_(options_, flash_) {}

SimServer::~SimServer() {
  const auto now = Clock::now();
  for (auto& c : connections_) Close(*c, now);
  CloseListener();
}

bool SimServer::Start(std::string* error) {
  if (!flash_.Ok()) {
    *error = "cannot open flash directory " + options_.flash_dir;
    return false;
  }
  if (!net::Startup(error)) return false;
  device_.PowerOn();
  max_connections_ = net::ConnectionLimit(kReservedDescriptors);
  if (!Listen(error)) return false;
  out_ << "kvr-sim listening on " << options_.address << ":" << options_.port << std::endl;
  return true;
}

bool SimServer::Listen(std::string* error) {
  std::string why;
  listener_ = net::Listen(options_.address, options_.port, &why);
  if (listener_ == net::kNoSocket) {
    if (error) *error = why;
    return false;
  }
  return true;
}

void SimServer::CloseListener() {
  net::Close(listener_);
  listener_ = net::kNoSocket;
}

void SimServer::Run(const volatile std::sig_atomic_t& stop) {
  std::vector<net::PollEntry> entries;
  while (!stop) {
    RunTimers(Clock::now());
    entries.clear();
    for (const auto& c : connections_) {
      entries.push_back({c->fd, !c->out.empty()});
    }
    const bool listening = listener_ != net::kNoSocket &&
                           !(accept_paused_until_ && Clock::now() < *accept_paused_until_);
    if (listening) entries.push_back({listener_});
    const int ready = net::Poll(entries, PollTimeoutMs(Clock::now()));
    if (ready < 0) break;
    const auto now = Clock::now();
    if (ready > 0) {
      // Connections first, so that a header is taken before the transfer that follows it.
      for (size_t i = 0; i < connections_.size() && i < entries.size(); ++i) {
        Connection& c = *connections_[i];
        if (c.fd == net::kNoSocket || c.fd != entries[i].socket) continue;
        if (entries[i].writable) Flush(c, now);
        if (c.fd != net::kNoSocket && entries[i].readable) Read(c, now);
      }
      if (listening && listener_ != net::kNoSocket && entries.back().socket == listener_ &&
          entries.back().readable) {
        AcceptAll(now);
      }
    }
    std::erase_if(connections_, [](const auto& c) { return c->fd == net::kNoSocket; });
  }
}

void SimServer::AcceptAll(Clock::time_point now) {
  for (;;) {
    if (open_connections_ >= max_connections_ && !MakeRoomForConnection(now)) {
      PauseAccepting(now);
      return;
    }
    net::Accepted accepted = net::Accept(listener_);
    if (accepted.socket == net::kNoSocket) {
      if (accepted.status == net::IoStatus::kInterrupted ||
          accepted.status == net::IoStatus::kAborted) {
        continue;
      }
      if (accepted.status == net::IoStatus::kOutOfResources) {
        if (MakeRoomForConnection(now)) continue;
        PauseAccepting(now);
      }
      return;  // would block: nobody else is waiting
    }
    auto c = std::make_unique<Connection>();
    c->fd = accepted.socket;
    c->peer = std::move(accepted.peer);
    c->last_activity = now;
    c->accepted_at = now;
    c->seq = ++accepted_;
    connections_.push_back(std::move(c));
    ++open_connections_;
    paused_reported_ = false;
  }
}

bool SimServer::MakeRoomForConnection(Clock::time_point now) {
  // A genuine request is whole within moments of connecting. A connection that has been quiet
  // for a second, or still has no whole request a second after it was accepted (a transfer only
  // when quiet), gives way; the one accepted first goes first.
  Connection* oldest = nullptr;
  for (auto& c : connections_) {
    if (c->fd == net::kNoSocket || c->reboot_pending) continue;
    const bool quiet = now - c->last_activity >= kStalledForRoom;
    const bool slow_request = !c->upload && !c->done && now - c->accepted_at >= kStalledForRoom;
    if (!quiet && !slow_request) continue;
    if (oldest == nullptr || c->seq < oldest->seq) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  Journal(*oldest, oldest->received, "closed for a new connection, out of descriptors");
  Close(*oldest, now);
  return true;
}

void SimServer::PauseAccepting(Clock::time_point now) {
  accept_paused_until_ = now + kAcceptRetry;
  if (paused_reported_) return;
  paused_reported_ = true;
  out_ << "kvr-sim: out of descriptors with " << open_connections_
       << " connections open; new connections wait" << std::endl;
}

bool SimServer::MakeRoomForTransfer(const Connection& keeper, size_t bytes, Clock::time_point now) {
  while (transfer_bytes_ + bytes > kMaxTransferBytes) {
    Connection* stalled = nullptr;
    for (auto& c : connections_) {
      if (c.get() == &keeper || c->fd == net::kNoSocket || !c->upload || c->done ||
          c->received.empty()) {
        continue;
      }
      if (stalled == nullptr || c->last_activity < stalled->last_activity) stalled = c.get();
    }
    if (stalled == nullptr) return false;
    const auto quiet_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - stalled->last_activity).count();
    out_ << "kvr-sim: transfer buffers full (" << transfer_bytes_ << " bytes), dropped the transfer"
         << " from " << stalled->peer << " quiet for " << quiet_ms << " ms" << std::endl;
    Journal(*stalled, stalled->received,
            "transfer dropped, " + std::to_string(stalled->received.size()) +
                " bytes held while the transfer buffers were full");
    Close(*stalled, now);
  }
  return true;
}

void SimServer::Read(Connection& c, Clock::time_point now) {
  uint8_t buffer[65536];
  for (int reads = 0; reads < kMaxReadsPerWake; ++reads) {
    net::IoStatus status = net::IoStatus::kOk;
    const size_t n = net::Receive(c.fd, buffer, sizeof buffer, &status);
    if (n > 0) {
      if (!c.started) Begin(c, now);       // decides how much of what follows is kept
      if (c.fd == net::kNoSocket) return;  // refused
      // Bytes after the request (or transfer) is complete are read and forgotten; they do not
      // keep the connection alive either.
      if (c.done) continue;
      c.last_activity = now;
      c.received_total += n;
      Keep(c, ByteView(buffer, n), now);
      continue;
    }
    if (status == net::IoStatus::kInterrupted) continue;
    if (status != net::IoStatus::kWouldBlock) c.peer_closed = true;
    break;
  }
  if (!c.started && c.peer_closed) Begin(c, now);
  if (c.fd == net::kNoSocket) return;
  if (!c.done) {
    if (c.upload) {
      if (c.peer_closed || (c.upload->length > 0 && c.received_total >= c.upload->length)) {
        FinishRaw(c);
      }
    } else {
      CheckRequest(c, now);
    }
  }
  if (c.fd != net::kNoSocket && c.peer_closed) Close(c, now);
}

void SimServer::Keep(Connection& c, ByteView data, Clock::time_point now) {
  const size_t keep_limit = c.upload ? kMaxFlashFileSize + 1 : kMaxRequestBytes;
  if (c.received.size() >= keep_limit) return;
  const size_t keep = std::min(data.size(), keep_limit - c.received.size());
  if (c.upload) {
    if (!MakeRoomForTransfer(c, keep, now)) return;
    transfer_bytes_ += keep;
  }
  c.received.insert(c.received.end(), data.begin(),
                    data.begin() + static_cast<std::ptrdiff_t>(keep));
}

void SimServer::Begin(Connection& c, Clock::time_point now) {
  c.started = true;
  // A header still waiting to be sure of its length is complete once a later connection speaks:
  // the PC has finished writing it.
  for (auto& other : connections_) {
    if (other->fd != net::kNoSocket && other->seq < c.seq && !other->done && other->grace_until) {
      CompleteRequest(*other, other->received.size(), now);
    }
  }
  // The connection after a file header carries the file, whatever its bytes look like.
  if (upload_header_seq_ && *upload_header_seq_ < c.seq) {
    upload_header_seq_.reset();
    c.upload = device_.TakePendingUpload();
    if (c.upload && c.upload->length > kMaxFlashFileSize) {
      // Nothing of it could be stored: it is not read at all.
      c.done = true;
      Journal(c, {},
              "transfer refused, " + std::to_string(c.upload->length) +
                  " bytes announced, more than the flash holds (" +
                  std::to_string(kMaxFlashFileSize) + ")");
      Close(c, now);
    } else if (c.upload) {
      c.received.reserve(size_t{c.upload->length} + 1);
    }
  }
}

void SimServer::CheckRequest(Connection& c, Clock::time_point now) {
  const RequestLength need = ExpectedRequestLength(c.received);
  if (need.bad_magic) {
    c.done = true;
    Journal(c, c.received, "request with a wrong magic, closed");
    Close(c, now);
    return;
  }
  if (c.received.size() >= need.full) {
    CompleteRequest(c, need.full, now);
  } else if (c.received.size() >= need.minimum) {
    if (c.peer_closed || (c.grace_until && now >= *c.grace_until)) {
      CompleteRequest(c, c.received.size(), now);
    } else if (!c.grace_until) {
      c.grace_until = now + (c.received[4] == CMD_LINK ? kLinkGrace : kHeaderGrace);
    }
  } else if (c.peer_closed) {
    c.done = true;
    Journal(c, c.received, c.received.empty() ? "no request" : "incomplete request");
  }
}

void SimServer::CompleteRequest(Connection& c, size_t length, Clock::time_point now) {
  c.done = true;
  c.grace_until.reset();
  const ByteView frame = ByteView(c.received).first(length);
  if (options_.faults.silent) {
    Journal(c, c.received, "silent");
    return;
  }
  if (options_.faults.close_early) {
    Journal(c, c.received, "closed early");
    Close(c, now);
    return;
  }
  RequestOutcome outcome = device_.HandleRequest(frame);
  Journal(c, c.received, outcome.note);
  if (device_.HasPendingUpload()) upload_header_seq_ = c.seq;
  c.reboot_pending = outcome.after == AfterReply::kReboot;
  if (outcome.reply.empty()) return;
  c.reply = std::move(outcome.reply);
  c.reply_at = now + std::chrono::milliseconds(options_.faults.delay_ms);
  if (options_.faults.delay_ms <= 0) StartReply(c, now);
}

void SimServer::StartReply(Connection& c, Clock::time_point now) {
  c.reply_at.reset();
  Bytes reply = std::move(c.reply);
  c.reply.clear();
  if (options_.faults.split && reply.size() >= 2) {
    const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
    c.second_piece.assign(reply.begin() + half, reply.end());
    c.second_at = now + std::chrono::milliseconds(kSplitGapMs);
    reply.resize(static_cast<size_t>(half));
  }
  c.out.insert(c.out.end(), reply.begin(), reply.end());
  Flush(c, now);
}

void SimServer::Flush(Connection& c, Clock::time_point now) {
  while (!c.out.empty()) {
    net::IoStatus status = net::IoStatus::kOk;
    const size_t n = net::Send(c.fd, c.out.data(), c.out.size(), &status);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    if (status == net::IoStatus::kWouldBlock) return;
    if (status == net::IoStatus::kInterrupted) continue;
    Close(c, now);  // the PC went away
    return;
  }
  const bool reply_finished = !c.reply_at && !c.second_at;
  if (reply_finished && c.reboot_pending) {
    const auto at = now + kRebootAfterReply;
    reboot_at_ = reboot_at_ ? std::min(*reboot_at_, at) : at;
  }
}

void SimServer::FinishRaw(Connection& c) {
  c.done = true;
  // Bytes beyond the flash's size were not kept; the length check refuses such a transfer.
  transfer_bytes_ -= c.received.size();
  Bytes data = std::move(c.received);
  c.received.clear();
  const std::string note = device_.FinishUpload(*c.upload, data);
  Journal(c, data, note);
}

void SimServer::Journal(Connection& c, ByteView bytes, std::string_view note) {
  if (c.logged) return;
  c.logged = true;
  const size_t limit = c.upload ? kJournalRawBytes : kMaxRequestBytes;
  std::string line =
      net::UtcTimestamp() + " " + c.peer + " " + JournalBytes(bytes, limit, c.upload);
  if (!note.empty()) line += std::string(" # ") + std::string(note);
  flash_.AppendJournal(line);
}

void SimServer::Close(Connection& c, Clock::time_point now) {
  if (c.fd == net::kNoSocket) return;
  if (!c.logged) Journal(c, c.received, c.upload ? "transfer cut off" : "closed without a request");
  net::Close(c.fd);
  c.fd = net::kNoSocket;
  --open_connections_;
  accept_paused_until_.reset();  // a descriptor is free again
  if (c.upload) transfer_bytes_ -= c.received.size();
  Bytes().swap(c.received);
  // The device reboots as soon as the PC has taken the reply and gone.
  if (c.reboot_pending) reboot_at_ = now;
}

void SimServer::RunTimers(Clock::time_point now) {
  if (back_at_ && now >= *back_at_) {
    std::string error;
    if (Listen(&error)) {
      back_at_.reset();
      device_.Reboot();
      out_ << "kvr-sim rebooted, listening on " << options_.address << ":" << options_.port
           << std::endl;
    } else {
      back_at_ = now + kRelistenRetry;
    }
  }
  if (reboot_at_ && now >= *reboot_at_) {
    BeginReboot(now);
    return;
  }
  for (auto& c : connections_) {
    if (c->fd == net::kNoSocket) continue;
    if (!c->done && c->grace_until && now >= *c->grace_until) CheckRequest(*c, now);
    if (c->fd != net::kNoSocket && c->reply_at && now >= *c->reply_at) StartReply(*c, now);
    if (c->fd != net::kNoSocket && c->second_at && now >= *c->second_at) {
      c->second_at.reset();
      c->out.insert(c->out.end(), c->second_piece.begin(), c->second_piece.end());
      c->second_piece.clear();
      Flush(*c, now);
    }
    if (c->fd != net::kNoSocket &&
        now - c->last_activity >= std::chrono::milliseconds(options_.idle_ms)) {
      Journal(*c, c->received, "idle time-out");
      Close(*c, now);
    }
  }
  std::erase_if(connections_, [](const auto& c) { return c->fd == net::kNoSocket; });
}

void SimServer::BeginReboot(Clock::time_point now) {
  reboot_at_.reset();
  CloseListener();
  for (auto& c : connections_) {
    c->reboot_pending = false;
    Close(*c, now);
  }
  connections_.clear();
  device_.TakePendingUpload();
  upload_header_seq_.reset();
  back_at_ = now + std::chrono::milliseconds(options_.reboot_ms);
  out_ << "kvr-sim rebooting for " << options_.reboot_ms << " ms" << std::endl;
}

int SimServer::PollTimeoutMs(Clock::time_point now) const {
  auto next = now + std::chrono::milliseconds(kMaxPollMs);
  auto consider = [&](const std::optional<Clock::time_point>& t) {
    if (t) next = std::min(next, *t);
  };
  consider(reboot_at_);
  consider(back_at_);
  consider(accept_paused_until_);
  for (const auto& c : connections_) {
    consider(c->grace_until);
    consider(c->reply_at);
    consider(c->second_at);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, kMaxPollMs));
}

}  // namespace kvr::sim
