#pragma once
// The setup session: the page's life between showing and closing. It links to the device, keeps
// DeviceReachable, links again after a time-out and, once "Find me" was used, watches the device's
// presence with the ARP check.

#include <memory>

#include "runtime/event_loop.h"
#include "runtime/network_probe.h"
#include "setup_page/setup_context.h"

namespace kvr {

inline constexpr int kResendWatchMs = 100;
inline constexpr int kFirstLinkMs = 100;
inline constexpr int kPresenceWatchMs = 8000;
inline constexpr int kPresenceRetryMs = 5000;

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

 private:
  // Shows why a confirmed action sent nothing; answers whether the request may go out.
  bool CanSendConfirmed();

  SetupContext& ctx_;
  ArpResolver& arp_;
  std::unique_ptr<Timer> timer1_;
  std::unique_ptr<Timer> timer2_;
  std::unique_ptr<Timer> timer3_;
};

}  // namespace kvr
