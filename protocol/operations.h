#pragma once
// Device operations described once, as data: the pauses and the reply rhythm that every front end
// keeps, the key types behind the link record's bytes, and each operation as a plan of steps.
// Nothing here does I/O or keeps time: the setup page runs a plan through its blocking exchange,
// the fleet engine runs many at once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/config_files.h"
#include "protocol/frame.h"

namespace kvr {

// The fixed pauses of the device operations, in one table so that a plan can be made with other
// pauses (tests scale them down; the device needs these).
struct OperationPauses {
  int file_write_ms = 1500;         // file header to its data: the device opens the named file
  int between_files_ms = 200;       // between two file writes or deletes
  int known_model_image_ms = 2500;  // firmware header to the image, models the setup page knows
  int other_model_image_ms = 1000;  // the same for every other model
  int before_verify_ms = 2000;      // end of the image to the verify request: the flash is written
};
inline constexpr OperationPauses kOperationPauses{};

inline constexpr int kFileWritePauseMs = kOperationPauses.file_write_ms;
inline constexpr int kBetweenFilesPauseMs = kOperationPauses.between_files_ms;
inline constexpr int kKnownModelImagePauseMs = kOperationPauses.known_model_image_ms;
inline constexpr int kOtherModelImagePauseMs = kOperationPauses.other_model_image_ms;
inline constexpr int kBeforeVerifyPauseMs = kOperationPauses.before_verify_ms;

// A reply is looked for this many times, this far apart, before its wait gives up.
inline constexpr int kReplyPolls = 30;
inline constexpr int kReplyPollMs = 100;

// The key type (kKeyTypeOpen, kKeyTypeWep, kKeyTypeWpa) behind a key-type byte of the link record.
// The access point knows open and WPA/WPA2 only: any byte but 0 is WPA/WPA2.
uint8_t ApKeyTypeOf(uint8_t record_byte);
// The station: 0 open, 1 WEP, any other byte WPA/WPA2.
uint8_t StaKeyTypeOf(uint8_t record_byte);

struct OperationStep {
  enum class Kind {
    kSend,     // a frame on a connection of its own, no reply awaited (file and image headers)
    kRaw,      // data in pieces of kRawChunkSize on a connection of its own, no reply
    kRequest,  // a frame whose reply of `reply_length` bytes is awaited
    kPause,    // `pause_ms` without sending
  };
  OperationStep() = default;
  OperationStep(Kind kind_, Bytes bytes_, size_t reply_length_ = 0, int pause_ms_ = 0,
                std::shared_ptr<const Bytes> shared_ = nullptr)
      : kind(kind_),
        bytes(std::move(bytes_)),
        reply_length(reply_length_),
        pause_ms(pause_ms_),
        shared(std::move(shared_)) {}

  Kind kind = Kind::kPause;
  Bytes bytes;  // the frame; for raw data, the data unless they are shared
  size_t reply_length = 0;
  int pause_ms = 0;
  // Raw data that many plans send (a firmware image): one immutable copy, shared by every plan
  // and every exchange that carries it, used instead of `bytes`.
  std::shared_ptr<const Bytes> shared;

  // The bytes the step sends: its frame, or its data.
  ByteView data() const { return shared ? ByteView(*shared) : ByteView(bytes); }
  // Steps are equal when they send the same bytes, however they hold them.
  bool operator==(const OperationStep& other) const {
    const ByteView a = data();
    const ByteView b = other.data();
    return kind == other.kind && std::equal(a.begin(), a.end(), b.begin(), b.end()) &&
           reply_length == other.reply_length && pause_ms == other.pause_ms;
  }
};
using OperationPlan = std::vector<OperationStep>;

// Writes `content` as the device file `path`: the 60-byte header, the pause, the data.
OperationPlan PlanFileWrite(std::string_view path, ByteView content,
                            const OperationPauses& pauses = kOperationPauses);
// Deletes the device file `path`: one 40-byte request, a 6-byte status reply.
OperationPlan PlanFileDelete(std::string_view path);
// Operations one after the other, the between-files pause between two of them (an empty one is
// left out, with its pause).
OperationPlan PlanFileSequence(const std::vector<OperationPlan>& operations,
                               const OperationPauses& pauses = kOperationPauses);

// The command a step's frame carries (byte 4), 0 for a pause or raw data.
uint8_t StepCommand(const OperationStep& step);
// The device path that a file header or a delete request names (byte 16 its length, the path
// from byte 17, never past the frame); empty for every other step.
std::string StepPath(const OperationStep& step);

// A network's key as it is to be set: its type and, unless the type is open, its 8-bit bytes.
struct KeySetting {
  uint8_t key_type = kKeyTypeOpen;
  std::string_view key;
};

// The settings as the editors write them. Each takes 8-bit texts as the device stores them; the
// parts left out are not planned (the fleet writes only what differs from the device's record).
//
// Access point: the key file written (WPA/WPA2) or deleted (open) when `key` is given, then the
// SSID file.
OperationPlan PlanAccessPoint(const std::optional<KeySetting>& key,
                              std::optional<std::string_view> ssid,
                              const OperationPauses& pauses = kOperationPauses);
// Station: the key file written (WEP, WPA/WPA2) or deleted (open) when `key` is given, then the
// key-type file when `key_type` is given, then the SSID file.
OperationPlan PlanStation(const std::optional<KeySetting>& key, std::optional<uint8_t> key_type,
                          std::optional<std::string_view> ssid,
                          const OperationPauses& pauses = kOperationPauses);
// The station's static address, mask and gateway (first octet first) as its file.
OperationPlan PlanStaticAddress(const std::array<uint8_t, 4>& address,
                                const std::array<uint8_t, 4>& mask,
                                const std::array<uint8_t, 4>& gateway,
                                const OperationPauses& pauses = kOperationPauses);
// Static addressing off: its file deleted.
OperationPlan PlanStaticAddressOff();
OperationPlan PlanModbusPort(uint16_t port, const OperationPauses& pauses = kOperationPauses);
OperationPlan PlanLocation(std::string_view location,
                           const OperationPauses& pauses = kOperationPauses);
// The web key by its own command; only the reply's magic is read. The key takes effect at once.
OperationPlan PlanWebKey(std::string_view key);
// The Wi-Fi mode (kWifiModeAccessPoint or kWifiModeStation) by its own command; only the reply's
// magic is read. The device reboots into the new mode.
OperationPlan PlanWifiMode(uint8_t mode);
// The device actions, each one request with a status reply.
OperationPlan PlanReboot();
OperationPlan PlanLocate();
OperationPlan PlanResetDefault();
// Firmware: the 40-byte image header (the system image path by CMD_WRITE_FILE for a model the
// setup page knows, else "mcuimg.bin" by CMD_WRITE_IMAGE), the pause, the image, the pause before
// verifying, the verify request with the image's sum and its 10-byte reply.
OperationPlan PlanFirmwareUpdate(ByteView image, bool known_model,
                                 const OperationPauses& pauses = kOperationPauses);
// The same with the image shared, not copied: every plan made from one image holds that image.
OperationPlan PlanFirmwareUpdate(std::shared_ptr<const Bytes> image, bool known_model,
                                 const OperationPauses& pauses = kOperationPauses);

}  // namespace kvr
