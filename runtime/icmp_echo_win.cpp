// The Windows headers need this order; the APC form of IcmpSendEcho2 wants
// PIO_APC_ROUTINE_DEFINED and winternl.h before icmpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#include <iphlpapi.h>
#define PIO_APC_ROUTINE_DEFINED
#include <icmpapi.h>
// clang-format on

#include "runtime/icmp_echo_win.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "runtime/arp_resolver_win.h"
#include "runtime/platform.h"

namespace kvr {

namespace {

using Clock = EchoSweepPorts::Clock;
using std::chrono::milliseconds;

// Room for the reply record, the echoed data and an ICMP error with its quoted header.
constexpr size_t kReplySlack = sizeof(ICMP_ECHO_REPLY) + 8 + 64;
// How long the end of a program waits for requests the system still holds.
constexpr DWORD kCloseWaitMs = 2000;

// Runs in an alertable wait of the thread that sent the request, once the system has ended it.
void NTAPI RequestEnded(PVOID context, PIO_STATUS_BLOCK, ULONG) {
  auto* r = static_cast<IcmpEchoWin::Request*>(context);
  if (IcmpParseReplies(r->reply.data(), static_cast<DWORD>(r->reply.size())) > 0) {
    const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(r->reply.data());
    r->answered = reply->Status == IP_SUCCESS && reply->Address == r->address;
  }
  r->ended = true;
}

}  // namespace

std::vector<bool> RunEchoSweep(size_t n, int count, int gap_ms, int timeout_ms,
                               const EchoSweepPorts& ports) {
  std::vector<bool> answered(n, false);
  if (n == 0 || count <= 0) return answered;
  const auto gap = milliseconds(std::max(gap_ms, 0));
  const int timeout = std::max(timeout_ms, 1);
  const auto span = gap * (count - 1) + milliseconds(timeout);

  const Clock::time_point start = ports.now();
  std::vector<int> sent(n, 0);
  std::vector<int> flying(n, 0);                    // requests in flight, per target
  std::vector<Clock::time_point> opened(n, start);  // when each target's window opened
  // A request that waited for a place gets its whole time-out, whatever is left of its window.
  std::vector<bool> deferred(n, false);
  std::deque<size_t> fresh;  // targets not asked yet, in order
  std::deque<size_t> again;  // targets asked, with requests still to send
  for (size_t i = 0; i < n; ++i) fresh.push_back(i);
  size_t in_flight = 0;
  size_t limit = kEchoMaxInFlight;
  bool held_back = false;  // a first request has waited for a place: later windows open late
  Clock::time_point last_end = start + span;
  std::vector<EchoEnd> ended;

  // Sends target t's next request; false when the system refused it while others are in flight
  // (its limit, which the sweep then keeps to).
  auto send = [&](size_t t, Clock::time_point now) {
    const auto left = opened[t] + span - now;
    const int wait_ms = deferred[t] || left < milliseconds(1)
                            ? timeout
                            : static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
    if (!ports.send(t, wait_ms)) {
      if (in_flight > 0) {
        limit = in_flight;
        deferred[t] = true;
        return false;
      }
      ++sent[t];  // refused with nothing in flight: this request cannot go at all
      return true;
    }
    last_end = std::max(last_end, now + milliseconds(wait_ms));
    deferred[t] = false;
    ++sent[t];
    ++flying[t];
    ++in_flight;
    return true;
  };

  while (true) {
    const auto now = ports.now();
    // The next requests of targets already asked go first: their windows are open.
    for (size_t k = again.size(); k > 0; --k) {
      const size_t t = again.front();
      again.pop_front();
      if (answered[t] || sent[t] >= count) continue;
      if (now >= opened[t] + gap * sent[t]) {
        if (in_flight >= limit || !send(t, now)) deferred[t] = true;
      }
      if (sent[t] < count) again.push_back(t);
    }
    while (!fresh.empty() && in_flight < limit) {
      const size_t t = fresh.front();
      if (held_back) opened[t] = now;
      if (!send(t, now)) break;
      fresh.pop_front();
      if (sent[t] < count) again.push_back(t);
    }
    if (!fresh.empty()) held_back = true;

    ended.clear();
    ports.wait(kEchoPollMs, &ended);
    for (const EchoEnd& e : ended) {
      if (e.target >= n || flying[e.target] == 0) continue;
      --flying[e.target];
      --in_flight;
      if (e.answered) answered[e.target] = true;
    }
    if (std::all_of(answered.begin(), answered.end(), [](bool b) { return b; })) break;
    // Requests of answered targets are not waited for; one the system never ends is given up a
    // while after its time.
    bool waiting = false;
    for (size_t t = 0; t < n && !waiting; ++t) waiting = flying[t] > 0 && !answered[t];
    const bool more = !fresh.empty() || std::any_of(again.begin(), again.end(), [&](size_t t) {
      return !answered[t] && sent[t] < count;
    });
    if (!more && (!waiting || ports.now() >= last_end + milliseconds(kEchoLateMs))) break;
  }
  return answered;
}

IcmpEchoWin::IcmpEchoWin(EventLoop* loop) : loop_(loop), handle_(IcmpCreateFile()) {}

IcmpEchoWin::~IcmpEchoWin() {
  // The system writes into a request's buffers until it ends it: wait (bounded) for their APCs.
  const ULONGLONG until = GetTickCount64() + kCloseWaitMs;
  while (
      std::any_of(requests_.begin(), requests_.end(), [](const Request& r) { return !r.ended; }) &&
      GetTickCount64() < until) {
    SleepEx(kEchoPollMs, TRUE);
  }
  if (handle_ != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle_);
  // Any request still held is left to the system rather than freed under it (a splice keeps
  // each request where its APC will look for it).
  std::erase_if(requests_, [](const Request& r) { return r.ended; });
  if (!requests_.empty()) {
    auto* kept = new std::list<Request>;
    kept->splice(kept->end(), requests_);
  }
}

std::string IcmpEchoWin::Method() const {
  return "ICMP echo (IcmpSendEcho2)";
}

bool IcmpEchoWin::Ping(uint32_t address, int packet_size, int timeout_ms) {
  // The result has one entry per address even when PingAll returns early, so front() is valid
  // here.
  return PingAll({address}, packet_size, 1, 0, timeout_ms).front();
}

void IcmpEchoWin::Wait(int ms) {
  SleepEx(0, TRUE);
  if (ms > 0) {
    if (loop_) {
      loop_->ProcessEventsFor(ms);
    } else {
      SleepEx(static_cast<DWORD>(ms), TRUE);
    }
  }
  SleepEx(0, TRUE);
}

std::vector<bool> IcmpEchoWin::PingAll(const std::vector<uint32_t>& addresses, int packet_size,
                                       int count, int gap_ms, int timeout_ms) {
  const size_t n = addresses.size();
  if (handle_ == INVALID_HANDLE_VALUE || n == 0 || count <= 0) return std::vector<bool>(n, false);
  const size_t data_size = static_cast<size_t>(std::clamp(packet_size, 0, 65500));
  const auto data = std::make_shared<const std::vector<unsigned char>>(data_size, 0);
  // Requests left by finished sweeps that have ended since are let go; a sweep started inside
  // another's wait (from an event handler) leaves that one's requests alone.
  std::erase_if(requests_, [](const Request& r) { return r.sweep == 0 && r.ended; });
  const uint64_t sweep = ++sweeps_;

  EchoSweepPorts ports;
  ports.now = [] { return Clock::now(); };
  ports.send = [&](size_t target, int timeout) {
    Request& r = requests_.emplace_back();
    r.sweep = sweep;
    r.target = target;
    r.address = htonl(addresses[target]);
    r.data = data;
    r.reply.assign(data_size + kReplySlack, 0);
    IP_OPTION_INFORMATION options{};
    options.Ttl = 128;
    const DWORD got = IcmpSendEcho2(
        handle_, nullptr, &RequestEnded, &r, r.address, const_cast<unsigned char*>(data->data()),
        static_cast<WORD>(data_size), &options, r.reply.data(), static_cast<DWORD>(r.reply.size()),
        static_cast<DWORD>(timeout));
    if (got == 0 && GetLastError() != ERROR_IO_PENDING) {
      requests_.pop_back();  // never started: the system holds nothing of it
      return false;
    }
    // To send it, the system resolves the address: the neighbour resolution counts it.
    NoteNeighbourAsked(addresses[target]);
    return true;
  };
  ports.wait = [&](int ms, std::vector<EchoEnd>* ended) {
    Wait(ms);
    if (ended == nullptr) return;
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->sweep != sweep || !it->ended) {
        ++it;
        continue;
      }
      ended->push_back({it->target, it->answered});
      it = requests_.erase(it);
    }
  };
  std::vector<bool> answered = RunEchoSweep(n, count, gap_ms, timeout_ms, ports);
  // What is still in flight stays in requests_ until the system ends it.
  for (Request& r : requests_) {
    if (r.sweep == sweep) r.sweep = 0;
  }
  return answered;
}

std::unique_ptr<IcmpEcho> MakeIcmpEcho(EventLoop* loop) {
  return std::make_unique<IcmpEchoWin>(loop);
}

}  // namespace kvr
