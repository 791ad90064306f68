#pragma once
// The setup session: the page's life between showing and closing. It links to the device, keeps
// DeviceReachable, links again after a time-out and, once "Find me" was used, watches the device's
// presence with the ARP check.

#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"
#include "setup_page/setup_context.h"

namespace kvr {

inline constexpr int kResendWatchMs = 100;
inline constexpr int kFirstLinkMs = 100;
inline constexpr int kPresenceWatchMs = 8000;
inline constexpr int kPresenceRetryMs = 5000;
// A neighbour entry outlives its device; a passed ARP check is confirmed by the device taking a
// TCP connection within this bound.
inline constexpr int kPresenceConfirmMs = 1500;
// After an acknowledged reboot or reset: how long the page waits for the device to come back and
// how often it shows the time left. The acknowledgement text stands this long before the time
// left replaces it.
inline constexpr int kRestartWaitMs = 60000;
inline constexpr int kRestartTickMs = 1000;
inline constexpr int kRestartTextStandsMs = 3000;
// Whether the device is back is first asked with a connection alone, bounded well below a link's
// connection time-out so that the page's client stays free for the user most of the time; only a
// device that takes it is linked. The next look comes this long after the previous one ended.
inline constexpr int kRestartFirstLookMs = 2000;
inline constexpr int kRestartLookEveryMs = 2000;
inline constexpr int kRestartLookConnectMs = 500;
// A device that was never seen away still counts as restarted once this long has passed since
// its acknowledgement (it may have restarted between two looks).
inline constexpr int kRestartRebootMs = 6000;

class SetupSession {
 public:
  SetupSession(SetupContext& context, ArpResolver& arp);
  ~SetupSession();

  void FormCreate();
  void FormActivate();
  void FormClose();
  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  // Device actions.
  void Image3Click();   // "Find me"
  void Image10Click();  // reset to defaults
  void Image11Click();  // reboot

  // The setup page's presence check of TargetIp: answers whether it resolves to a MAC address of
  // the family, and reports on the page.
  bool ArpCheck();

  Timer& timer1() { return *timer1_; }
  Timer& timer2() { return *timer2_; }
  Timer& timer3() { return *timer3_; }
  Timer& restart_timer() { return *restart_timer_; }

 private:
  // Shows why a confirmed action sent nothing; answers whether the request may go out.
  bool CanSendConfirmed();
  // The closing box of a reset or a reboot, by what the device answered.
  void ShowActionOutcome(std::string_view done, std::string_view refused,
                         std::string_view no_reply);
  // Waiting for a device that restarts: links again until it is back or the wait is over.
  void BeginRestartWait();
  void RestartTick();
  void StopRestartWait();

  SetupContext& ctx_;
  ArpResolver& arp_;
  std::unique_ptr<Timer> timer1_;
  std::unique_ptr<Timer> timer2_;
  std::unique_ptr<Timer> timer3_;
  std::unique_ptr<Timer> restart_timer_;
  // The device went away (or its reboot time passed): link replies from now on are its new self.
  void RestartSeenAway();
  void RestartBack();

  int64_t restart_started_ = 0;
  int64_t restart_next_look_ = 0;
  uint64_t restart_links_seen_ = 0;
  bool restart_seen_away_ = false;
  bool restart_looking_ = false;
};

}  // namespace kvr
