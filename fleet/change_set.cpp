/*
 * Checks the settings a user typed and turns them into values ready for the device, and describes
 * such a set in words. ValidateChanges reads a ChangeText field by field, converts texts to
 * Windows-1252, and hands out a ChangeSet only if no field was refused. DescribeChanges and
 * TakesEffectAtReboot work from such a set, the first converting texts back to UTF-8 for display.
 * Error lines may quote ordinary settings, but of a key they give no more than its length.
 */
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

// Goes on after an error so that one call reports the problems of several settings together.
// Refused values stay unset in c, which is local until the end.
ChangeParse ValidateChanges(const ChangeText& t) {
  ChangeParse out;
  std::vector<std::string>& errors = out.errors;
  ChangeSet c;

  if (t.location) {
    if (auto b = ToDeviceText(*t.location, "--location", errors)) {
      // The length is measured after conversion: é is two bytes in UTF-8 but one in Windows-1252.
      if (IsValidLocation(*b)) {
        c.location = *b;
      } else {
        errors.push_back("--location: must be 1 to " + std::to_string(kMaxLocationBytes) +
                         " bytes (got " + Bytes(b->size()) + ")");
      }
    }
  }

  if (t.ap_ssid) {
    if (auto b = ToDeviceText(*t.ap_ssid, "--ap-ssid", errors)) {
      if (IsValidSsid(*b)) {
        c.ap_ssid = *b;
      } else {
        errors.push_back("--ap-ssid: SSID must be 1 to " + std::to_string(kMaxSsidBytes) +
                         " bytes (got " + Bytes(b->size()) + ")");
      }
    }
  }
  if (t.ap_open && t.ap_key) {
    errors.push_back("--ap-open and an access-point key exclude each other");
  } else if (t.ap_open) {
    c.ap_key_type = kKeyTypeOpen;
  } else if (t.ap_key) {
    if (auto b = SecretToDeviceText(*t.ap_key, "access-point key", errors)) {
      if (IsValidKey(*b)) {
        // A key given for the access point implies WPA; with neither a key nor ap_open the type
        // stays unset, meaning unchanged.
        c.ap_key_type = kKeyTypeWpa;
        c.ap_key = *b;
      } else {
        errors.push_back("access-point key: must be " + std::to_string(kMinKeyBytes) + " to " +
                         std::to_string(kMaxKeyBytes) + " bytes (got " + Bytes(b->size()) + ")");
      }
    }
  }

  if (t.sta_ssid) {
    if (auto b = ToDeviceText(*t.sta_ssid, "--sta-ssid", errors)) {
      if (IsValidSsid(*b)) {
        c.sta_ssid = *b;
      } else {
        errors.push_back("--sta-ssid: SSID must be 1 to " + std::to_string(kMaxSsidBytes) +
                         " bytes (got " + Bytes(b->size()) + ")");
      }
    }
  }
  if (t.sta_key_type) {
    if (*t.sta_key_type == "open") {
      c.sta_key_type = kKeyTypeOpen;
    } else if (*t.sta_key_type == "wep") {
      c.sta_key_type = kKeyTypeWep;
    } else if (*t.sta_key_type == "wpa") {
      c.sta_key_type = kKeyTypeWpa;
    } else {
      errors.push_back("--sta-key-type: must be open, wep or wpa (got \"" + *t.sta_key_type +
                       "\")");
    }
  }
  if (t.sta_key) {
    // Relies on the key type having been read just above. A key without a type is accepted and
    // leaves the type unset.
    if (c.sta_key_type && *c.sta_key_type == kKeyTypeOpen) {
      errors.push_back("a station key makes no sense with --sta-key-type open");
    } else if (auto b = SecretToDeviceText(*t.sta_key, "station key", errors)) {
      if (IsValidKey(*b)) {
        c.sta_key = *b;
      } else {
        errors.push_back("station key: must be " + std::to_string(kMinKeyBytes) + " to " +
                         std::to_string(kMaxKeyBytes) + " bytes (got " + Bytes(b->size()) + ")");
      }
    }
  }

  if (t.mode) {
    if (*t.mode == "ap") {
      c.wifi_mode = kWifiModeAccessPoint;
    } else if (*t.mode == "station") {
      c.wifi_mode = kWifiModeStation;
    } else {
      errors.push_back("--mode: must be ap or station (got \"" + *t.mode + "\")");
    }
  }

  if (t.static_address && t.no_static) {
    errors.push_back("--static and --no-static exclude each other");
  } else if (t.no_static) {
    c.delete_static = true;
  } else if (t.static_address) {
    const std::string& s = *t.static_address;
    const size_t a = s.find('/');
    // Without a first slash the second search is skipped, because npos + 1 wraps to 0 and would
    // start again from the beginning.
    const size_t b = a == std::string::npos ? a : s.find('/', a + 1);
    std::optional<std::array<uint8_t, 4>> ip, mask, gw;
    if (b != std::string::npos && s.find('/', b + 1) == std::string::npos) {
      ip = DottedQuadOctets(std::string_view(s).substr(0, a));
      mask = DottedQuadOctets(std::string_view(s).substr(a + 1, b - a - 1));
      gw = DottedQuadOctets(std::string_view(s).substr(b + 1));
    }
    // A wrong number of slashes and a part that does not parse both end here as unset values, so
    // one message covers both.
    if (ip && mask && gw) {
      c.static_address = StaticAddress{*ip, *mask, *gw};
    } else {
      errors.push_back(
          "--static: expected IP/MASK/GATEWAY as three dotted decimal addresses "
          "(got \"" +
          s + "\")");
    }
  }

  if (t.modbus_port) {
    const ModbusPortResult r = CheckModbusPort(*t.modbus_port);
    // The port is stored only for kOk; r.number serves the messages and can lie outside the 16-bit
    // range.
    switch (r.check) {
      case ModbusPortCheck::kOk:
        c.modbus_port = r.port;
        break;
      case ModbusPortCheck::kNotANumber:
        errors.push_back("--modbus-port: " + NotAnIntegerMessage(*t.modbus_port));
        break;
      case ModbusPortCheck::kPortTaken:
        errors.push_back("--modbus-port: Port already used! (" + std::to_string(r.number) +
                         " is taken by the device)");
        break;
      case ModbusPortCheck::kOutOfRange:
        errors.push_back("--modbus-port: must be 0 to 65535 (got " + std::to_string(r.number) +
                         ")");
        break;
    }
  }

  if (t.web_key) {
    if (auto b = SecretToDeviceText(*t.web_key, "web key", errors)) {
      if (IsValidWebKey(*b)) {
        c.web_key = *b;
      } else {
        errors.push_back("web key: must be 1 to " + std::to_string(kMaxWebKeyBytes) +
                         " bytes (got " + Bytes(b->size()) + ")");
      }
    }
  }

  c.reboot = t.reboot;
  // Only said when there is no other error; otherwise a single refused setting would also be
  // reported as nothing to change.
  if (errors.empty() && c.Empty()) errors.push_back("nothing to change: give at least one setting");
  if (errors.empty()) out.changes = std::move(c);
  return out;
}

// Gives a group line for the access point and one for the station, naming what stays unchanged, so
// the reader sees when a new SSID keeps the old key.
std::vector<std::string> DescribeChanges(const ChangeSet& c) {
  std::vector<std::string> lines;
  if (c.TouchesAccessPoint()) {
    std::string line = "access point:";
    line += c.ap_ssid ? " SSID \"" + Cp1252ToUtf8(*c.ap_ssid) + "\"" : " SSID unchanged";
    if (c.ap_key_type) {
      // WPA is the only other type ValidateChanges sets for the access point.
      line += *c.ap_key_type == kKeyTypeOpen ? ", open" : ", WPA/WPA2 with a new key";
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
  // Left out with a mode change, whose own line already announces the reboot.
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
