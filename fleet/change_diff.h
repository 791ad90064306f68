#pragma once
// A change as the state a device should be in: compared field by field with the device's link
// record, which carries every setting but the web key, it comes down to the settings that
// differ. Only those are planned and sent, so an unchanged Wi-Fi mode reboots nothing and a
// device already as asked gets no write at all.

#include <string>
#include <vector>

#include "fleet/change_set.h"
#include "protocol/link_reply.h"

namespace kvr::fleet {

// One setting that would change, its values as `info` shows them (texts as UTF-8, without
// quotes); a secret's values are empty.
struct FieldChange {
  std::string field;  // the settings table's column: "location", "sta_key", "static", ...
  std::string before;
  std::string after;
  bool secret = false;

  bool operator==(const FieldChange&) const = default;
};

struct DeviceDiff {
  ChangeSet changes;                // only what differs; a web key given is always kept
  std::vector<FieldChange> fields;  // in the order the device is written
  bool Unchanged() const { return fields.empty(); }
};

// What `desired` changes on the device whose record is `record`. A reboot asked for is kept only
// when something is written (a device already as asked is left running).
DeviceDiff DiffWithRecord(const ChangeSet& desired, const DeviceInfo& record);

// "location: \"Hall A\" -> \"Dock 3\"", "sta_key: changed"; device texts made safe to print.
std::string DescribeFieldChange(const FieldChange& change);

// The value a setting has in a link record, as DiffWithRecord shows it ("" for the keys).
std::string RecordValue(const std::string& field, const DeviceInfo& record);

}  // namespace kvr::fleet
