#include "fleet/change_diff.h"

#include "fleet/output.h"
#include "protocol/config_files.h"
#include "protocol/dotted_quad.h"
#include "protocol/operations.h"
#include "protocol/text.h"

namespace kvr::fleet {

namespace {

std::string Shown(const std::string& cp1252) {
  return DeviceText(cp1252);
}

bool IsTextField(const std::string& field) {
  return field == "location" || field == "ap_ssid" || field == "sta_ssid";
}

std::string StaticText(bool enabled, const std::array<uint8_t, 4>& ip,
                       const std::array<uint8_t, 4>& mask, const std::array<uint8_t, 4>& gateway) {
  if (!enabled) return "off";
  return DottedText(ip) + "/" + DottedText(mask) + "/" + DottedText(gateway);
}

// The record's mode byte as the setup page reads it: any byte but 0 is the access point.
uint8_t RecordWifiMode(const DeviceInfo& r) {
  return r.wifi_mode == 0 ? kWifiModeStation : kWifiModeAccessPoint;
}

}  // namespace

std::string RecordValue(const std::string& field, const DeviceInfo& r) {
  if (field == "location") return Shown(r.location);
  if (field == "ap_ssid") return Shown(r.ap_ssid);
  if (field == "ap_key_type") return KeyTypeName(ApKeyTypeOf(r.ap_key_type));
  if (field == "sta_ssid") return Shown(r.sta_ssid);
  if (field == "sta_key_type") return KeyTypeName(StaKeyTypeOf(r.sta_key_type));
  if (field == "wifi_mode") return WifiModeName(RecordWifiMode(r));
  if (field == "modbus_port") return std::to_string(r.modbus_port);
  if (field == "static") {
    return StaticText(r.static_ip_enabled, r.static_ip, r.static_mask, r.static_gateway);
  }
  return {};
}

DeviceDiff DiffWithRecord(const ChangeSet& d, const DeviceInfo& r) {
  DeviceDiff out;
  ChangeSet& c = out.changes;
  auto add = [&](const char* field, std::string before, std::string after) {
    out.fields.push_back({field, std::move(before), std::move(after), false});
  };
  auto add_secret = [&](const char* field) { out.fields.push_back({field, {}, {}, true}); };

  // Access point: key type and key are one setting for the key rule, the SSID another.
  const uint8_t ap_type_now = ApKeyTypeOf(r.ap_key_type);
  const uint8_t ap_type = d.ap_key_type.value_or(ap_type_now);
  if (ap_type != ap_type_now) {
    c.ap_key_type = ap_type;
    add("ap_key_type", KeyTypeName(ap_type_now), KeyTypeName(ap_type));
  }
  if (ap_type != kKeyTypeOpen && d.ap_key && *d.ap_key != r.ap_key) {
    c.ap_key = d.ap_key;
    if (!c.ap_key_type) c.ap_key_type = ap_type;
    add_secret("ap_key");
  } else if (c.ap_key_type && d.ap_key) {
    c.ap_key = d.ap_key;  // the same key under a new type
  }
  if (d.ap_ssid && *d.ap_ssid != r.ap_ssid) {
    c.ap_ssid = d.ap_ssid;
    add("ap_ssid", Shown(r.ap_ssid), Shown(*d.ap_ssid));
  }

  // Station: the same.
  const uint8_t sta_type_now = StaKeyTypeOf(r.sta_key_type);
  const uint8_t sta_type = d.sta_key_type.value_or(sta_type_now);
  if (sta_type != sta_type_now) {
    c.sta_key_type = sta_type;
    add("sta_key_type", KeyTypeName(sta_type_now), KeyTypeName(sta_type));
  }
  if (d.sta_key && (sta_type == kKeyTypeOpen || *d.sta_key != r.sta_key)) {
    // A key under the open type is kept, so that planning refuses it rather than dropping it.
    c.sta_key = d.sta_key;
    add_secret("sta_key");
  } else if (c.sta_key_type && d.sta_key) {
    c.sta_key = d.sta_key;
  }
  if (d.sta_ssid && *d.sta_ssid != r.sta_ssid) {
    c.sta_ssid = d.sta_ssid;
    add("sta_ssid", Shown(r.sta_ssid), Shown(*d.sta_ssid));
  }

  const std::string static_now =
      StaticText(r.static_ip_enabled, r.static_ip, r.static_mask, r.static_gateway);
  if (d.static_address) {
    const std::string wanted = StaticText(true, d.static_address->address, d.static_address->mask,
                                          d.static_address->gateway);
    if (wanted != static_now) {
      c.static_address = d.static_address;
      add("static", static_now, wanted);
    }
  } else if (d.delete_static && r.static_ip_enabled) {
    c.delete_static = true;
    add("static", static_now, "off");
  }
  if (d.modbus_port && *d.modbus_port != r.modbus_port) {
    c.modbus_port = d.modbus_port;
    add("modbus_port", std::to_string(r.modbus_port), std::to_string(*d.modbus_port));
  }
  if (d.location && *d.location != r.location) {
    c.location = d.location;
    add("location", Shown(r.location), Shown(*d.location));
  }
  // The record does not carry the web key: a key given is sent.
  if (d.web_key) {
    c.web_key = d.web_key;
    add_secret("web_key");
  }
  if (d.wifi_mode && *d.wifi_mode != RecordWifiMode(r)) {
    c.wifi_mode = d.wifi_mode;
    add("wifi_mode", WifiModeName(RecordWifiMode(r)), WifiModeName(*d.wifi_mode));
  }
  c.reboot = d.reboot && !out.fields.empty();
  return out;
}

std::string DescribeFieldChange(const FieldChange& f) {
  if (f.secret) return f.field + ": changed";
  if (IsTextField(f.field)) return f.field + ": \"" + f.before + "\" -> \"" + f.after + "\"";
  return f.field + ": " + f.before + " -> " + f.after;
}

}  // namespace kvr::fleet
