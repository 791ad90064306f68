// The Windows headers need this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include "runtime/icmp_echo_win.h"

#include <algorithm>
#include <deque>
#include <list>
#include <memory>

#include "runtime/platform.h"

namespace kvr {

namespace {

using Clock = EchoSweepPorts::Clock;

// Room for the reply record, the echoed data and an ICMP error with its quoted header.
constexpr size_t kReplySlack = sizeof(ICMP_ECHO_REPLY) + 8 + 64;

struct Request {
  size_t target = 0;
  HANDLE event = nullptr;
  std::vector<unsigned char> reply;
};

}  // namespace

std::vector<bool> RunEchoSweep(size_t n, int count, int gap_ms, int timeout_ms,
                               const EchoSweepPorts& ports) {
  std::vector<bool> answered(n, false);
  if (n == 0 || count <= 0) return answered;
  const auto gap = std::chrono::milliseconds(std::max(gap_ms, 0));
  const auto late = std::chrono::milliseconds(std::max(timeout_ms, 1) + kEchoLateMs);

  std::vector<int> sent(n, 0);
  std::vector<Clock::time_point> next_at(n, ports.now());
  std::list<Clock::time_point> deadlines;  // of the requests in flight, in send order
  std::vector<std::deque<std::list<Clock::time_point>::iterator>> flying(n);
  std::deque<size_t> due;  // targets whose next request may go out
  for (size_t i = 0; i < n; ++i) due.push_back(i);
  size_t in_flight = 0;
  std::vector<EchoEnd> ended;

  while (true) {
    const auto now = ports.now();
    // Start what is due, within the limit of requests in flight.
    for (size_t k = due.size(); k > 0 && in_flight < kEchoMaxInFlight; --k) {
      const size_t t = due.front();
      due.pop_front();
      if (answered[t] || sent[t] >= count) continue;
      if (next_at[t] > now) {
        due.push_back(t);
        continue;
      }
      ++sent[t];
      next_at[t] = now + gap;
      if (ports.send(t, std::max(timeout_ms, 1))) {
        ++in_flight;
        flying[t].push_back(deadlines.insert(deadlines.end(), now + late));
      }
      if (sent[t] < count) due.push_back(t);
    }
    ended.clear();
    ports.wait(0, &ended);
    for (const EchoEnd& e : ended) {
      if (e.target >= n) continue;
      if (e.answered) answered[e.target] = true;
      if (!flying[e.target].empty()) {
        deadlines.erase(flying[e.target].front());
        flying[e.target].pop_front();
        --in_flight;
      }
    }
    const bool all_answered =
        std::all_of(answered.begin(), answered.end(), [](bool b) { return b; });
    const bool nothing_due = std::none_of(
        due.begin(), due.end(), [&](size_t t) { return !answered[t] && sent[t] < count; });
    const auto later = ports.now();
    const bool waiting = std::any_of(deadlines.begin(), deadlines.end(),
                                     [&](Clock::time_point d) { return later <= d; });
    if (all_answered || (nothing_due && !waiting)) break;
    ports.wait(kEchoPollMs, nullptr);
  }
  return answered;
}

IcmpEchoWin::IcmpEchoWin(EventLoop* loop) : loop_(loop), handle_(IcmpCreateFile()) {}

IcmpEchoWin::~IcmpEchoWin() {
  if (handle_ != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle_);
}

std::string IcmpEchoWin::Method() const {
  return "ICMP echo (IcmpSendEcho2)";
}

bool IcmpEchoWin::Ping(uint32_t address, int packet_size, int timeout_ms) {
  return PingAll({address}, packet_size, 1, 0, timeout_ms).front();
}

std::vector<bool> IcmpEchoWin::PingAll(const std::vector<uint32_t>& addresses, int packet_size,
                                       int count, int gap_ms, int timeout_ms) {
  const size_t n = addresses.size();
  if (handle_ == INVALID_HANDLE_VALUE || n == 0 || count <= 0) return std::vector<bool>(n, false);
  const size_t data_size = static_cast<size_t>(std::clamp(packet_size, 0, 65500));
  const std::vector<unsigned char> data(data_size, 0);
  std::list<Request> in_flight;

  EchoSweepPorts ports;
  ports.now = [] { return Clock::now(); };
  ports.send = [&](size_t target, int timeout) {
    Request r;
    r.target = target;
    r.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (r.event == nullptr) return false;
    r.reply.assign(data_size + kReplySlack, 0);
    IP_OPTION_INFORMATION options{};
    options.Ttl = 128;
    const DWORD got = IcmpSendEcho2(
        handle_, r.event, nullptr, nullptr, htonl(addresses[target]),
        const_cast<unsigned char*>(data.data()), static_cast<WORD>(data_size), &options,
        r.reply.data(), static_cast<DWORD>(r.reply.size()), static_cast<DWORD>(timeout));
    if (got == 0 && GetLastError() != ERROR_IO_PENDING) {
      CloseHandle(r.event);
      return false;
    }
    in_flight.push_back(std::move(r));
    return true;
  };
  ports.wait = [&](int ms, std::vector<EchoEnd>* ended) {
    if (ms > 0) {
      if (loop_) {
        loop_->ProcessEventsFor(ms);
      } else {
        Sleep(static_cast<DWORD>(ms));
      }
    }
    if (ended == nullptr) return;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (WaitForSingleObject(it->event, 0) != WAIT_OBJECT_0) {
        ++it;
        continue;
      }
      bool answered = false;
      if (IcmpParseReplies(it->reply.data(), static_cast<DWORD>(it->reply.size())) > 0) {
        const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(it->reply.data());
        answered = reply->Status == IP_SUCCESS && reply->Address == htonl(addresses[it->target]);
      }
      ended->push_back({it->target, answered});
      CloseHandle(it->event);
      it = in_flight.erase(it);
    }
  };
  std::vector<bool> answered = RunEchoSweep(n, count, gap_ms, timeout_ms, ports);
  // A request past its deadline without completion keeps its buffer until it completes: the
  // system still owns it.
  for (Request& r : in_flight) {
    WaitForSingleObject(r.event, static_cast<DWORD>(std::max(timeout_ms, 1) + kEchoLateMs));
    CloseHandle(r.event);
  }
  return answered;
}

std::unique_ptr<IcmpEcho> MakeIcmpEcho(EventLoop* loop) {
  return std::make_unique<IcmpEchoWin>(loop);
}

}  // namespace kvr
