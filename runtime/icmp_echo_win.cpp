// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include "runtime/icmp_echo_win.h"

#include <memory>

#include "runtime/platform.h"

#include <algorithm>
#include <deque>
#include <list>
#include <memory>

namespace kvr {

namespace {

constexpr int kPollMs = 5;
// Room for the reply record, the echoed data and an ICMP error with its quoted header.
constexpr size_t kReplySlack = sizeof(ICMP_ECHO_REPLY) + 8 + 64;

// Milliseconds since boot from a clock that setting the system time does not move, so deadlines
// built on it stay right.
int64_t NowMs() {
  return static_cast<int64_t>(GetTickCount64());
}

// One echo request handed to the system. The event and the reply buffer must outlive the request,
// and the handle is closed by hand because the struct has no destructor.
struct Request {
  size_t target = 0;
  HANDLE event = nullptr;
  std::vector<unsigned char> reply;
  int64_t deadline = 0;
  bool pending = false;
};

}  // namespace

IcmpEchoWin::IcmpEchoWin(EventLoop* loop) : loop_(loop), handle_(IcmpCreateFile()) {}

IcmpEchoWin::~IcmpEchoWin() {
  if (handle_ != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle_);
}

std::string IcmpEchoWin::Method() const {
  return "ICMP echo (IcmpSendEcho2)";
}

bool IcmpEchoWin::Ping(uint32_t address, int packet_size, int timeout_ms) {
  // The result has one entry per address even when PingAll returns early, so front() is valid
  // here.
  return PingAll({address}, packet_size, 1, 0, timeout_ms).front();
}

std::vector<bool> IcmpEchoWin::PingAll(const std::vector<uint32_t>& addresses, int packet_size,
                                       int count, int gap_ms, int timeout_ms) {
  const size_t n = addresses.size();
  std::vector<bool> answered(n, false);
  if (handle_ == INVALID_HANDLE_VALUE || n == 0 || count <= 0) return answered;
  // The clamp also keeps the size inside the WORD that IcmpSendEcho2 takes.
  const size_t data_size = static_cast<size_t>(std::clamp(packet_size, 0, 65500));
  const std::vector<unsigned char> data(data_size, 0);
  const DWORD timeout = static_cast<DWORD>(std::max(timeout_ms, 1));

  std::vector<int> sent(n, 0);
  // Every target is due at once; each send then moves its own time on by gap_ms. With count 3 and
  // gap 100 a silent target is asked at about 0, 100 and 200 ms.
  std::vector<int64_t> next_at(n, NowMs());
  std::list<Request> in_flight;
  std::deque<size_t> due;  // targets whose next request may go out
  for (size_t i = 0; i < n; ++i) due.push_back(i);

  auto send = [&](size_t target) {
    Request r;
    r.target = target;
    r.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.reply.assign(data_size + kReplySlack, 0);
    // One second beyond the time-out given to the system: with 500 ms the request counts as
    // waiting for 1500 ms.
    r.deadline = NowMs() + timeout_ms + 1000;
    // Counted before anything can fail, so a target whose sends keep failing still uses up its
    // count and the loop ends.
    ++sent[target];
    next_at[target] = NowMs() + gap_ms;
    if (r.event == nullptr) return;
    IP_OPTION_INFORMATION options{};
    options.Ttl = 128;
    const DWORD got =
        IcmpSendEcho2(handle_, r.event, nullptr, nullptr, htonl(addresses[target]),
                      const_cast<unsigned char*>(data.data()), static_cast<WORD>(data_size),
                      &options, r.reply.data(), static_cast<DWORD>(r.reply.size()), timeout);
    // Zero with ERROR_IO_PENDING is the normal start of an asynchronous request; with another
    // error no completion will come, so the event is closed at once.
    if (got == 0 && GetLastError() != ERROR_IO_PENDING) {
      CloseHandle(r.event);
      return;
    }
    r.pending = true;
    // Moving the vector keeps its heap block, so the reply address already given to the system
    // stays valid.
    in_flight.push_back(std::move(r));
  };

  auto collect = [&](Request& r) {
    // The buffer has to go through IcmpParseReplies before it can be read as reply records.
    if (IcmpParseReplies(r.reply.data(), static_cast<DWORD>(r.reply.size())) > 0) {
      const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(r.reply.data());
      // A router's error also arrives as a reply, with another status, so only a success from the
      // target itself counts. Address is in network order, hence htonl.
      if (reply->Status == IP_SUCCESS && reply->Address == htonl(addresses[r.target])) {
        answered[r.target] = true;
      }
    }
  };

  while (true) {
    const int64_t now = NowMs();
    // Start what is due, within the limit of requests in flight.
    for (size_t k = due.size(); k > 0 && in_flight.size() < kMaxInFlight; --k) {
      // k starts at the queue's length, so a pass looks at each queued target at most once, and
      // those put back for later cannot keep it spinning.
      const size_t t = due.front();
      due.pop_front();
      if (answered[t] || sent[t] >= count) continue;
      if (next_at[t] > now) {
        due.push_back(t);
        continue;
      }
      send(t);
      if (sent[t] < count) due.push_back(t);
    }
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      const DWORD state = WaitForSingleObject(it->event, 0);
      if (state == WAIT_OBJECT_0 || NowMs() > it->deadline) {
        if (state == WAIT_OBJECT_0) collect(*it);
        // A request past its deadline without completion keeps its buffer until it completes:
        // the system still owns it. It is parked and waited for at the end.
        if (state != WAIT_OBJECT_0) {
          ++it;
          continue;
        }
        CloseHandle(it->event);
        it = in_flight.erase(it);
      } else {
        ++it;
      }
    }
    const bool all_answered =
        std::all_of(answered.begin(), answered.end(), [](bool b) { return b; });
    // Targets held back by the in-flight limit or by their gap are still in the queue and keep the
    // loop alive.
    const bool nothing_due = std::none_of(
        due.begin(), due.end(), [&](size_t t) { return !answered[t] && sent[t] < count; });
    const bool waiting = std::any_of(in_flight.begin(), in_flight.end(),
                                     [&](const Request& r) { return NowMs() <= r.deadline; });
    if (all_answered || (nothing_due && !waiting)) break;
    if (loop_) {
      loop_->ProcessEventsFor(kPollMs);
    } else {
      Sleep(kPollMs);
    }
  }
  // Buffers of requests still with the system are released only once it is done with them.
  for (Request& r : in_flight) {
    WaitForSingleObject(r.event, timeout + 1000);
    CloseHandle(r.event);
  }
  return answered;
}

std::unique_ptr<IcmpEcho> MakeIcmpEcho(EventLoop* loop) {
  return std::make_unique<IcmpEchoWin>(loop);
}

}  // namespace kvr
