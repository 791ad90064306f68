#pragma once
// A restore: a point of a device's recorded history made into the state a device should be in,
// for the settings diff of `set` to plan. The store holds no keys, so the keys come from the user
// (key files, a prompt); a setting whose key is not given is left as the device has it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/change_set.h"
#include "fleet/device_ops.h"
#include "inventory/site_store.h"

namespace kvr::inventory {

// What the user gave cannot be restored as given (a time, a key for a setting without one).
struct RestoreInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "DEVICE[@TIME]" as --from takes it.
struct RestoreSource {
  std::string device;            // a MAC or an address, as `history` takes it
  std::optional<int64_t> at_ms;  // the last millisecond the time given covers; none: the latest
};
// TIME: as the history table prints it ("2027-01-02T15:44:03Z") or ISO-8601 in UTC, with or
// without seconds (and their fraction), "T" or a space between date and time, "Z" or "+00:00".
// Throws RestoreInputError with what was wrong.
RestoreSource ParseRestoreSource(const std::string& text);
// The last millisecond the time text covers: "15:44:03" is up to 15:44:03.999, so a change the
// history lists at that second is part of the point.
std::optional<int64_t> ParseUtcTime(const std::string& text);

// The keys the user gave for the restore (never from the store).
struct RestoreKeys {
  std::optional<std::string> ap_key;
  std::optional<std::string> sta_key;
  std::optional<std::string> web_key;
};

struct RestoreState {
  std::optional<fleet::ChangeSet> desired;  // none: nothing of the point can be written
  // Settings the restore leaves as the device has them, and why ("ap_key: left as it is, no key
  // given"). Shown with the preview.
  std::vector<std::string> left_alone;
};

// The desired state for the point: every recorded setting, the keys given, and `reboot` as asked.
// Throws RestoreInputError for a key given for a setting that had none at the point, or a key
// that does not fit its setting.
RestoreState DesiredState(const RestorePoint& point, const RestoreKeys& keys, bool reboot);

// The preview of restoring `point` onto the target that `linked` (a dry run of the desired state,
// which linked the target and compared) found: what would change, what is left as it is, and
// whether the target takes the point's device's place. Device texts are as the record shows them
// (the caller makes them safe to print); keys appear only as changed.
nlohmann::json RestorePreviewJson(const RestorePoint& point, const RestoreState& state,
                                  const fleet::Job& linked);
std::vector<std::string> RestorePreviewLines(const RestorePoint& point, const RestoreState& state,
                                             const fleet::Job& linked);
// Whether the target is another board than the point's device (it takes its place).
bool IsReplacement(const RestorePoint& point, const fleet::Job& linked);

}  // namespace kvr::inventory
