// Where a Windows scan's time goes, call by call, under wine in a lab's PC namespace (run.sh
// --calls): IcmpSendEcho2 to hosts 2-254 of the prefix (the time each call takes, when each request
// completes, with what status), WaitForSingleObject on a request's event, GetIpNetTable2 (its time
// and the states it shows) and a UDP trigger's sendto.
//   kvr_win_calls_probe.exe [PREFIX (10.77.0.)] [TIME-OUT MS (500)]
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
// Fractional milliseconds from a to b, so the earlier time goes first; swapped arguments give a
// negative figure.
double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int main(int argc, char** argv) {
  const char* prefix = argc > 1 ? argv[1] : "10.77.0.";
  const int timeout = argc > 2 ? atoi(argv[2]) : 500;
  WSADATA wsa{};
  WSAStartup(MAKEWORD(2, 2), &wsa);
  HANDLE icmp = IcmpCreateFile();
  std::vector<uint32_t> targets;
  for (int h = 2; h <= 254; ++h) {
    targets.push_back(inet_addr((std::string(prefix) + std::to_string(h)).c_str()));
  }
  // One echo request in flight. The system writes into reply and signals event after the send call
  // has returned, so a Req must stay where it is until it completes; the vector below is therefore
  // sized once and never grows.
  struct Req {
    HANDLE event;
    std::vector<unsigned char> reply;
    Clock::time_point sent, done;
    double call_ms;
    DWORD status = 0;
    bool complete = false;
  };
  std::vector<Req> reqs(targets.size());
  unsigned char data[32] = {};
  const auto start = Clock::now();
  for (size_t i = 0; i < targets.size(); ++i) {
    Req& r = reqs[i];
    // Manual reset and initially unsignalled: the event stays set once the request completes,
    // however late the polling loop gets to it.
    r.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    r.reply.assign(sizeof(ICMP_ECHO_REPLY) + 32 + 72, 0);
    r.sent = Clock::now();
    IP_OPTION_INFORMATION o{};
    o.Ttl = 128;
    DWORD got = IcmpSendEcho2(icmp, r.event, nullptr, nullptr, targets[i], data, 32, &o,
                              r.reply.data(), static_cast<DWORD>(r.reply.size()), timeout);
    r.call_ms = Ms(r.sent, Clock::now());
    // With an event given, the call returns 0 and ERROR_IO_PENDING for a request that is under
    // way, so only another error is a failed send.
    if (got == 0 && GetLastError() != ERROR_IO_PENDING) {
      std::printf("send %zu failed: %lu\n", i, GetLastError());
    }
  }
  const auto issued = Clock::now();
  size_t left = reqs.size();
  int rounds = 0;
  double wait_calls_ms = 0;
  long wait_calls = 0;
  // The bound counts from before the first send, so time spent issuing uses it up too: a time-out
  // of 500 gives 3500 ms in all.
  while (left > 0 && Ms(start, Clock::now()) < timeout + 3000) {
    ++rounds;
    for (Req& r : reqs) {
      if (r.complete) continue;
      const auto t = Clock::now();
      // A zero wait only polls, so the time added up is the cost of the call itself and not time
      // spent blocked.
      const DWORD s = WaitForSingleObject(r.event, 0);
      wait_calls_ms += Ms(t, Clock::now());
      ++wait_calls;
      if (s == WAIT_OBJECT_0) {
        r.complete = true;
        // This is when the poll noticed the completion, which can trail the real one by a round
        // and its Sleep(1).
        r.done = Clock::now();
        if (IcmpParseReplies(r.reply.data(), static_cast<DWORD>(r.reply.size())) > 0) {
          r.status = reinterpret_cast<ICMP_ECHO_REPLY*>(r.reply.data())->Status;
        } else {
          r.status = GetLastError();
        }
        --left;
      }
    }
    Sleep(1);
  }
  double call_total = 0, call_max = 0;
  for (const Req& r : reqs) {
    call_total += r.call_ms;
    call_max = std::max(call_max, r.call_ms);
  }
  std::printf("IcmpSendEcho2 x%zu: issued in %.1f ms (%.3f ms a call, max %.3f)\n", reqs.size(),
              Ms(start, issued), call_total / static_cast<double>(reqs.size()), call_max);
  std::printf("WaitForSingleObject(0): %.4f ms a call over %ld calls, %d rounds\n",
              wait_calls_ms / static_cast<double>(wait_calls), wait_calls, rounds);
  std::map<DWORD, std::vector<double>> by_status;
  for (const Req& r : reqs) {
    if (r.complete) by_status[r.status].push_back(Ms(r.sent, r.done));
  }
  std::printf("incomplete after the bound: %zu\n", left);
  for (auto& [status, times] : by_status) {
    std::sort(times.begin(), times.end());
    // A status is in the map only once a time was pushed, so front and back exist. For an even
    // count the median is the upper middle value: of 4 times, the third.
    std::printf(
        "status %lu: %zu requests, completed %.1f / %.1f / %.1f ms after their send "
        "(min / median / max)\n",
        status, times.size(), times.front(), times[times.size() / 2], times.back());
  }
  for (Req& r : reqs) CloseHandle(r.event);

  // The neighbour table as the resolution reads it.
  for (int k = 0; k < 3; ++k) {
    MIB_IPNET_TABLE2* table = nullptr;
    const auto t = Clock::now();
    const DWORD got = GetIpNetTable2(AF_INET, &table);
    const double ms = Ms(t, Clock::now());
    std::map<int, int> states;
    int with_mac = 0;
    if (got == NO_ERROR) {
      for (ULONG i = 0; i < table->NumEntries; ++i) {
        ++states[table->Table[i].State];
        // An entry with no address bytes, or with zeros alone, counts as having no MAC.
        bool mac = false;
        for (ULONG b = 0; b < table->Table[i].PhysicalAddressLength; ++b)
          mac |= table->Table[i].PhysicalAddress[b] != 0;
        with_mac += mac;
      }
      std::printf("GetIpNetTable2: %.2f ms, %lu entries, %d with a MAC; states:", ms,
                  table->NumEntries, with_mac);
      for (auto [s, c] : states) std::printf(" %d:%d", s, c);
      std::printf("\n");
      FreeMibTable(table);
    }
  }
  SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // Non-blocking, so a full send buffer makes sendto return at once instead of stretching the
  // measured time.
  u_long nb = 1;
  ioctlsocket(sock, FIONBIO, &nb);
  const auto t = Clock::now();
  for (uint32_t a : targets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = a;
    const char b = 0;
    sendto(sock, &b, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::printf("sendto x%zu: %.1f ms\n", targets.size(), Ms(t, Clock::now()));
  closesocket(sock);
  IcmpCloseHandle(icmp);
  return 0;
}
