#include "host/network_adapters.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "protocol/dotted_quad.h"
#include "runtime/form3_controls.h"

namespace kvr {
namespace {

constexpr std::string_view kNoAddress = "0.0.0.0";
constexpr std::string_view kLocalHostIpNotFound = "Local Host IP Not Found!!";
// U+3000 IDEOGRAPHIC SPACE; our logs are UTF-8.
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

std::string Separator() {
  return std::string(41, '=');
}

std::string HexByte(uint8_t b) {
  // Two digits and the terminator.
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

std::string JoinHex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += HexByte(bytes[i]);
  }
  return out;
}

AdapterRecord ToRecord(const RawAdapter& raw) {
  AdapterRecord r;
  r.name = raw.name;
  r.address = raw.address;
  r.description = raw.description;
  r.friendly_name = raw.friendly_name;
  // The two forms can differ in length: an 8-byte hardware address appears whole in mac_text,
  // while mac_bytes takes its first 6. A shorter one leaves the remaining mac_bytes zero.
  if (!raw.hardware_address.empty()) {
    std::copy_n(raw.hardware_address.begin(),
                std::min(raw.hardware_address.size(), r.mac_bytes.size()), r.mac_bytes.begin());
    r.mac_text = JoinHex(raw.hardware_address.data(), raw.hardware_address.size());
  }
  r.if_type = raw.if_type;
  r.oper_status = raw.oper_status;
  return r;
}

// An adapter that is up but has no IPv4 address (Windows lists one whose DHCP lease is gone, or
// whose address is still being checked) has no subnet to scan: offering it would let a scan run
// on an empty address and end as if it had looked.
bool IsUsable(const AdapterRecord& r) {
  return (r.if_type == kIfTypeWifi || r.if_type == kIfTypeEthernet) &&
         r.oper_status == kOperStatusUp && !r.address.empty();
}

// A typed address in its plain form ("010.1.1.1" -> "10.1.1.1"), or nothing when the text is no
// address.
std::optional<std::string> TypedAddress(std::string_view text) {
  const auto octets = DottedQuadOctets(text);
  if (!octets) return std::nullopt;
  return std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
         std::to_string((*octets)[2]) + "." + std::to_string((*octets)[3]);
}

}  // namespace

NetworkAdapters::NetworkAdapters(SessionState& session, AdapterSource& source, FormView& view,
                                 DebugLog& log, Dialogs& dialogs)
    : session_(session), source_(source), view_(view), log_(log), dialogs_(dialogs) {}

int NetworkAdapters::EnumerateAdapters() {
  // Cleared before the system is asked, so a failed read leaves an empty list and not the adapters
  // of the previous one.
  adapter_list_.clear();
  std::string error;
  const auto raw = source_.Enumerate(&error);
  if (!raw) {
    // Without adapters the window still works (the scan refuses to start), so say why and go on.
    std::string text(kAdapterReadErrorText);
    if (!error.empty()) text += "\n    . " + error;
    dialogs_.MessageBox(text, std::string(kAdapterReadErrorTitle), Buttons::kOk, Icon::kError);
    return -1;
  }
  for (const RawAdapter& a : *raw) {
    if (adapter_list_.size() >= kAdapterCapacity) break;
    adapter_list_.push_back(ToRecord(a));
  }
  return 0;
}

size_t NetworkAdapters::FilterActiveAdapters() {
  const int r = EnumerateAdapters();
  // A result of -1 is only logged. The empty list then yields no usable adapters, which
  // FillAdapterCombo reports.
  log_.Append(std::to_string(r));
  log_.Append("Number of Index: " + std::to_string(adapter_list_.size()));
  log_.Append("Get useful below");
  active_adapters_.clear();
  for (const AdapterRecord& rec : adapter_list_) {
    // Logged before the usability test, so skipped adapters leave a bare separator in the log.
    log_.Append(Separator());
    if (!IsUsable(rec)) continue;
    log_.Append(rec.name);
    log_.Append(rec.address);
    log_.Append(rec.description);
    log_.Append(rec.friendly_name);
    log_.Append(rec.mac_text + "[" + JoinHex(rec.mac_bytes.data(), rec.mac_bytes.size()) + "]");
    log_.Append(rec.if_type == kIfTypeWifi ? "Type: WiFi" : "Type: Ethernet");
    log_.Append("Status: Active");
    active_adapters_.push_back({rec.name, rec.address, rec.description, rec.friendly_name});
  }
  log_.Append(Separator());
  return active_adapters_.size();
}

size_t NetworkAdapters::FillAdapterCombo() {
  const size_t n = FilterActiveAdapters();
  if (n == 0) {
    log_.Append("No Active Adapter Found!!");
    return 0;
  }
  log_.Append("Active Adapter:" + std::string(kIdeographicSpace) + std::to_string(n));
  std::vector<std::string> items;
  for (const ActiveAdapter& a : active_adapters_) {
    items.push_back("[" + a.friendly_name + "] " + a.address);
    log_.Append(items.back());
  }
  view_.SetItems(form3::kAdapterCombo, items);
  view_.SetText(form3::kAdapterCombo, items.front());
  listed_ = active_adapters_;
  session_.LocalIp = active_adapters_.front().address;
  return n;
}

void NetworkAdapters::RefreshAdapters() {
  if (FillAdapterCombo() > 0) {
    TakeLocalIp(session_.LocalIp);
    return;
  }
  log_.Append(kLocalHostIpNotFound);
  view_.SetFontColor(form3::kAdapterErrorLabel, kRed);
  view_.SetText(form3::kAdapterErrorLabel, kLocalHostIpNotFound);
  session_.LocalIpValid = false;
}

std::string NetworkAdapters::SubnetPrefixOf(std::string_view address) {
  log_.Append(std::to_string(address.size()));
  size_t end = address.size();
  int dots = 0;
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '.' && ++dots == 3) {
      end = i + 1;
      break;
    }
  }
  std::string prefix(address.substr(0, end));
  log_.Append(prefix);
  return prefix;
}

void NetworkAdapters::ComboBox1Change() {
  const std::string text = view_.Text(form3::kAdapterCombo);
  if (text == kNoAddress) {
    RefuseSelection("Selected InValid IP!! \"0.0.0.0\" ");
    return;
  }
  const int index = view_.ItemIndex(form3::kAdapterCombo);
  if (index >= 0 && static_cast<size_t>(index) < listed_.size()) {
    TakeLocalIp(listed_[static_cast<size_t>(index)].address);
    return;
  }
  // The text matches no item: the user is typing. A complete address is taken as the local
  // address; anything else only stops the scan from using the old one, without a box on every
  // keystroke.
  if (const auto typed = TypedAddress(text)) {
    if (*typed == kNoAddress) {
      RefuseSelection("Selected InValid IP!! \"0.0.0.0\" ");
    } else {
      TakeLocalIp(*typed);
    }
    return;
  }
  session_.LocalIpValid = false;
}

// Taken by value because RefreshAdapters passes session_.LocalIp itself, the very string assigned
// here.
void NetworkAdapters::TakeLocalIp(std::string address) {
  session_.LocalIp = std::move(address);
  log_.Append("IP:" + session_.LocalIp);
  session_.LocalIpValid = true;
  session_.SubnetPrefix = SubnetPrefixOf(session_.LocalIp);
  session_.BroadcastIp = session_.SubnetPrefix + "255";
  log_.Append("Broadcasting IP : " + session_.BroadcastIp);
}

void NetworkAdapters::RefuseSelection(const std::string& message) {
  log_.Append(message);
  view_.SetFontColor(form3::kAdapterErrorLabel, kRed);
  view_.SetText(form3::kAdapterErrorLabel, message);
  session_.LocalIpValid = false;
  dialogs_.MessageBox(message, "Select IP", Buttons::kOk, Icon::kError);
}

}  // namespace kvr
