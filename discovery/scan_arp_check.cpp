/*
 * Resolves one address to a MAC, has ClassifyMac judge it, and turns the verdict into log lines
 * and a yes or no. Only kPass gives true, so a caller learns the reason for a refusal from the log
 * alone.
 */
#include "discovery/scan_arp_check.h"

#include "discovery/scanner_texts.h"
#include "protocol/text.h"
#include "protocol/vendor_check.h"

namespace kvr {

namespace t = scanner_text;

bool ScanArpCheck(ArpResolver& arp, DebugLog& log, const std::string& address) {
  // Text that is no address resolves to nothing, as a failed request would.
  MacBytes mac = kMacNotFound;
  if (const auto destination = ParseIpv4(address)) mac = arp.Resolve(*destination, 0);
  log.Append(MacText(mac));

  const MacVerdict verdict = ClassifyMac(mac);
  switch (verdict.outcome) {
    case MacOutcome::kNotFound:
      log.Append(address + std::string(t::kArpNotFound));
      return false;
    case MacOutcome::kPrefixMismatch:
      log.Append(address + std::string(t::kArpErrHeader) + Hex2(verdict.received) + ".." +
                 Hex2(verdict.expected));
      return false;
    case MacOutcome::kNotOfFamily:
      log.Append(address + std::string(t::kArpNotKvr));
      return false;
    // Adds no second line; the MAC text logged above is its only trace.
    case MacOutcome::kOutOfRange:
      return false;
    case MacOutcome::kPass:
      log.Append(address + std::string(t::kArpDone));
      return true;
  }
  // Reached only by an outcome outside the listed cases, which counts as a refusal.
  return false;
}

}  // namespace kvr
