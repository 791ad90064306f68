#include "fleet/change_set.h"

#include "protocol/config_files.h"
#include "protocol/dotted_quad.h"
#include "protocol/frame.h"
#include "protocol/text.h"
#include "protocol/validators.h"

namespace kvr::fleet {

namespace {

// Converts a plain setting to the device's code page. The offending character is named, since the
// text is the user's own and not secret.
std::optional<std::string> ToDeviceText(const std::string& utf8, const std::string& option,
                                        std::vector<std::string>& errors) {
  // Returns no value after adding the error, so callers test the result and skip their length
  // check.
  Cp1252Result r = Utf8ToCp1252(utf8);
  if (!r.bytes) {
    errors.push_back(option + ": the character \"" + r.bad_character +
                     "\" cannot be stored on the device (Windows-1252 only)");
  }
  return r.bytes;
}

// The same for a secret: nothing of it is repeated.
std::optional<std::string> SecretToDeviceText(const std::string& utf8, const std::string& what,
                                              std::vector<std::string>& errors) {
  Cp1252Result r = Utf8ToCp1252(utf8);
  if (!r.bytes) {
    errors.push_back(what +
                     ": holds a character that cannot be stored on the device "
                     "(Windows-1252 only)");
  }
  return r.bytes;
}

std::string Bytes(size_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

// reboot counts as a change, so a set that asks for nothing but a reboot is not empty.
bool ChangeSet::Empty() const {
  return !location && !TouchesAccessPoint() && !TouchesStation() && !wifi_mode && !static_address &&
         !delete_static && !modbus_port && !web_key && !reboot;
}

std::string KeyTypeName(uint8_t key_type) {
  switch (key_type) {
    case kKeyTypeOpen:
      return "open";
    case kKeyTypeWep:
      return "wep";
    // Values other than open and WEP read as wpa, unknown ones included.
    default:
      return "wpa";
  }
}

// Shows any value other than station as ap.
std::string WifiModeName(uint8_t mode) {
  return mode == kWifiModeStation ? "station" : "ap";
}

namespace {

// A text setting stored as it is, within a length in bytes.
struct TextRule {
  const char* what;  // the option, or for a secret what it is ("web key")
  const char* noun;  // what the length counts, in the message ("SSID "), or ""
  size_t min_bytes;
  size_t max_bytes;
  bool secret;  // nothing of the text is repeated in a message
  bool (*valid)(std::string_view bytes);
};

constexpr TextRule kLocationRule{"--location", "", 1, kMaxLocationBytes, false, IsValidLocation};
constexpr TextRule kApSsidRule{"--ap-ssid", "SSID ", 1, kMaxSsidBytes, false, IsValidSsid};
constexpr TextRule kStaSsidRule{"--sta-ssid", "SSID ", 1, kMaxSsidBytes, false, IsValidSsid};
constexpr TextRule kApKeyRule{"access-point key", "", kMinKeyBytes, kMaxKeyBytes, true, IsValidKey};
constexpr TextRule kStaKeyRule{"station key", "", kMinKeyBytes, kMaxKeyBytes, true, IsValidKey};
constexpr TextRule kWebKeyRule{"web key", "", 1, kMaxWebKeyBytes, true, IsValidWebKey};

// The device bytes of a text setting, or nothing with the reason in `errors`.
std::optional<std::string> CheckText(const std::string& utf8, const TextRule& rule,
                                     std::vector<std::string>& errors) {
  const std::optional<std::string> bytes = rule.secret ? SecretToDeviceText(utf8, rule.what, errors)
                                                       : ToDeviceText(utf8, rule.what, errors);
  if (!bytes) return std::nullopt;
  // A control character cuts or garbles the text on the device (a NUL ends it there).
  if (!rule.secret) {
    for (const char ch : *bytes) {
      const auto b = static_cast<uint8_t>(ch);
      if (b < 0x20 || b == 0x7F) {
        errors.push_back(std::string(rule.what) + ": holds a control character (byte 0x" + Hex2(b) +
                         "), which the device cannot store");
        return std::nullopt;
      }
    }
  }
  if (rule.valid(*bytes)) return bytes;
  // A secret's length is not repeated either: it tells of the file it came from.
  errors.push_back(std::string(rule.what) + ": " + rule.noun + "must be " +
                   std::to_string(rule.min_bytes) + " to " + std::to_string(rule.max_bytes) +
                   " bytes" + (rule.secret ? "" : " (got " + Bytes(bytes->size()) + ")"));
  return std::nullopt;
}

// A setting that names one of a few values.
struct NamedValue {
  std::string_view name;
  uint8_t value;
};
constexpr NamedValue kKeyTypeNames[] = {
    {"open", kKeyTypeOpen}, {"wep", kKeyTypeWep}, {"wpa", kKeyTypeWpa}};
constexpr NamedValue kWifiModeNames[] = {{"ap", kWifiModeAccessPoint},
                                         {"station", kWifiModeStation}};

template <size_t N>
std::optional<uint8_t> CheckChoice(const std::string& text, const char* option,
                                   const NamedValue (&names)[N], std::vector<std::string>& errors) {
  std::string allowed;
  for (size_t i = 0; i < N; ++i) {
    if (names[i].name == text) return names[i].value;
    allowed += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i].name);
  }
  errors.push_back(std::string(option) + ": must be " + allowed + " (got \"" + text + "\")");
  return std::nullopt;
}

// The access point: its SSID, and open or a key.
void CheckAccessPoint(const ChangeText& t, ChangeSet& c, std::vector<std::string>& errors) {
  if (t.ap_ssid) c.ap_ssid = CheckText(*t.ap_ssid, kApSsidRule, errors);
  if (t.ap_open && (t.ap_key || t.ap_wpa)) {
    errors.push_back("--ap-open and an access-point key exclude each other");
  } else if (t.ap_open) {
    c.ap_key_type = kKeyTypeOpen;
  } else if (t.ap_key) {
    c.ap_key = CheckText(*t.ap_key, kApKeyRule, errors);
    if (c.ap_key) c.ap_key_type = kKeyTypeWpa;
  } else if (t.ap_wpa) {
    c.ap_key_type = kKeyTypeWpa;
  }
}

// The station: its SSID, key type and key.
void CheckStation(const ChangeText& t, ChangeSet& c, std::vector<std::string>& errors) {
  if (t.sta_ssid) c.sta_ssid = CheckText(*t.sta_ssid, kStaSsidRule, errors);
  if (t.sta_key_type) {
    c.sta_key_type = CheckChoice(*t.sta_key_type, "--sta-key-type", kKeyTypeNames, errors);
  }
  if (t.sta_key) {
    if (c.sta_key_type && *c.sta_key_type == kKeyTypeOpen) {
      errors.push_back("a station key makes no sense with --sta-key-type open");
    } else {
      c.sta_key = CheckText(*t.sta_key, kStaKeyRule, errors);
    }
  }
}

// "IP/MASK/GATEWAY", or --no-static.
void CheckStaticAddress(const ChangeText& t, ChangeSet& c, std::vector<std::string>& errors) {
  if (t.static_address && t.no_static) {
    errors.push_back("--static and --no-static exclude each other");
    return;
  }
  if (t.no_static) {
    c.delete_static = true;
    return;
  }
  if (!t.static_address) return;
  const std::string& s = *t.static_address;
  const size_t a = s.find('/');
  const size_t b = a == std::string::npos ? a : s.find('/', a + 1);
  std::optional<std::array<uint8_t, 4>> ip, mask, gw;
  if (b != std::string::npos && s.find('/', b + 1) == std::string::npos) {
    ip = DottedQuadOctets(std::string_view(s).substr(0, a));
    mask = DottedQuadOctets(std::string_view(s).substr(a + 1, b - a - 1));
    gw = DottedQuadOctets(std::string_view(s).substr(b + 1));
  }
  if (ip && mask && gw) {
    c.static_address = StaticAddress{*ip, *mask, *gw};
  } else {
    errors.push_back(
        "--static: expected IP/MASK/GATEWAY as three dotted decimal addresses "
        "(got \"" +
        s + "\")");
  }
}

void CheckModbusPortText(const std::string& text, ChangeSet& c, std::vector<std::string>& errors) {
  const ModbusPortResult r = CheckModbusPort(text);
  switch (r.check) {
    case ModbusPortCheck::kOk:
      c.modbus_port = r.port;
      break;
    case ModbusPortCheck::kNotANumber:
      errors.push_back("--modbus-port: " + NotAnIntegerMessage(text));
      break;
    case ModbusPortCheck::kPortTaken:
      errors.push_back("--modbus-port: Port already used! (" + std::to_string(r.number) +
                       " is taken by the device)");
      break;
    case ModbusPortCheck::kOutOfRange:
      errors.push_back("--modbus-port: must be 0 to 65535 (got " + std::to_string(r.number) + ")");
      break;
  }
}

}  // namespace

ChangeParse ValidateChanges(const ChangeText& t) {
  ChangeParse out;
  std::vector<std::string>& errors = out.errors;
  ChangeSet c;
  // In the order of the options, so that the errors are listed in that order.
  if (t.location) c.location = CheckText(*t.location, kLocationRule, errors);
  CheckAccessPoint(t, c, errors);
  CheckStation(t, c, errors);
  if (t.mode) c.wifi_mode = CheckChoice(*t.mode, "--mode", kWifiModeNames, errors);
  CheckStaticAddress(t, c, errors);
  if (t.modbus_port) CheckModbusPortText(*t.modbus_port, c, errors);
  if (t.web_key) c.web_key = CheckText(*t.web_key, kWebKeyRule, errors);

  c.reboot = t.reboot;
  if (errors.empty() && c.Empty()) errors.push_back("nothing to change: give at least one setting");
  if (errors.empty()) out.changes = std::move(c);
  return out;
}

std::vector<std::string> DescribeChanges(const ChangeSet& c) {
  std::vector<std::string> lines;
  if (c.TouchesAccessPoint()) {
    std::string line = "access point:";
    line += c.ap_ssid ? " SSID \"" + Cp1252ToUtf8(*c.ap_ssid) + "\"" : " SSID unchanged";
    if (c.ap_key_type) {
      line += *c.ap_key_type == kKeyTypeOpen ? ", open"
              : c.ap_key                     ? ", WPA/WPA2 with a new key"
                                             : ", WPA/WPA2 with the device's key";
    } else {
      line += ", key unchanged";
    }
    lines.push_back(line);
  }
  if (c.TouchesStation()) {
    std::string line = "station:";
    line += c.sta_ssid ? " SSID \"" + Cp1252ToUtf8(*c.sta_ssid) + "\"" : " SSID unchanged";
    line += c.sta_key_type ? ", key type " + KeyTypeName(*c.sta_key_type) : ", key type unchanged";
    if (c.sta_key) line += ", a new key";
    lines.push_back(line);
  }
  if (c.static_address) {
    lines.push_back("static address: " + DottedText(c.static_address->address) + " mask " +
                    DottedText(c.static_address->mask) + " gateway " +
                    DottedText(c.static_address->gateway));
  }
  if (c.delete_static) lines.push_back("static address: off (DHCP)");
  if (c.modbus_port) lines.push_back("Modbus port: " + std::to_string(*c.modbus_port));
  if (c.location) lines.push_back("location: \"" + Cp1252ToUtf8(*c.location) + "\"");
  if (c.web_key) lines.push_back("web key: a new key");
  if (c.wifi_mode) {
    lines.push_back("Wi-Fi mode: " + WifiModeName(*c.wifi_mode) + " (the device reboots at once)");
  }
  if (c.reboot && !c.wifi_mode) lines.push_back("reboot afterwards");
  return lines;
}

bool TakesEffectAtReboot(const ChangeSet& c) {
  // The web key and the mode are not among these: with only a new web key, files is false and no
  // reboot is called for.
  const bool files = c.TouchesAccessPoint() || c.TouchesStation() || c.static_address ||
                     c.delete_static || c.modbus_port || c.location;
  return files && !c.reboot && !c.wifi_mode;
}

}  // namespace kvr::fleet
