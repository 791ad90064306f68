#include "protocol/vendor_check.h"

#include "protocol/text.h"

namespace kvr {

MacVerdict ClassifyMac(const std::array<uint8_t, 6>& mac) {
  const std::string text = MacText(mac);
  if (text == "FF:FF:FF:FF:FF:FF") return {MacOutcome::kNotFound};
  for (size_t j = 0; j < VendorMacPrefix.size(); ++j) {
    if (mac[j] != VendorMacPrefix[j]) {
      return {MacOutcome::kPrefixMismatch, mac[j], VendorMacPrefix[j]};
    }
  }
  // Second form of the same rule, kept in agreement with the byte form above.
  if (std::string_view(text).substr(0, VendorMacPrefixText.size()) != VendorMacPrefixText) {
    return {MacOutcome::kNotOfFamily};
  }
  if (mac[4] >= kFifthByteMin && mac[4] <= kFifthByteMax) return {MacOutcome::kPass};
  return {MacOutcome::kOutOfRange};
}

}  // namespace kvr
