#include "sim/sim_device.h"

#include <algorithm>

#include "protocol/config_files.h"
#include "protocol/link_reply.h"
#include "protocol/text.h"

namespace kvr::sim {

namespace {
constexpr uint8_t kOversizeFiller = 0xEE;

// Path of a header or delete frame: the length at byte 16, the characters from byte 17, never
// beyond the frame. A length that the frame cannot hold yields no path.
std::optional<std::string> FramePath(ByteView frame) {
  // A length of 0 gives an empty path rather than none. A 40-byte frame has room for 23 characters
  // after the 17 bytes before them.
  if (frame.size() <= kPathOffset) return std::nullopt;
  const size_t length = frame[16];
  if (length > frame.size() - kPathOffset) return std::nullopt;
  return std::string(frame.begin() + kPathOffset, frame.begin() + kPathOffset + length);
}

// A path from the network as the journal shows it: one line of plain text, every byte outside
// printable ASCII (and the backslash) written as \xNN.
std::string PathNote(std::string_view path) {
  // Escaping keeps a newline in a path from starting a second journal line; escaping the backslash
  // too keeps a literal "\x41" distinct from an escaped byte.
  if (path.empty()) return "(bad path)";
  std::string note;
  for (const char c : path) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x20 || byte > 0x7E || c == '\\') {
      note += "\\x" + Hex2(byte);
    } else {
      note.push_back(c);
    }
  }
  return note;
}

std::array<uint8_t, 4> AddressOctets(const std::string& text) {
  const auto value = ParseIpv4(text).value_or(0);
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}
}  // namespace

RequestLength ExpectedRequestLength(ByteView received) {
  RequestLength need;
  // Only the bytes that have arrived are compared, so a wrong magic shows at its first bad byte,
  // while an empty or partial one is still acceptable.
  const size_t magic_seen = std::min(received.size(), FrameMagic.size());
  if (!std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(magic_seen),
                  FrameMagic.begin())) {
    need.bad_magic = true;
    return need;
  }
  if (received.size() < 5) return need;
  switch (received[4]) {
    case CMD_LINK:
      need.full = kLinkFrameLength;
      need.minimum = kProbeFrameLength;
      break;
    case CMD_VERIFY_IMAGE:
      need.full = need.minimum = 9;
      break;
    case CMD_SET_WIFI_MODE:
    case CMD_RESET_DEFAULT:
      need.full = need.minimum = 6;
      break;
    case CMD_SET_WEB_KEY:
      // The length is known only once byte 5 is in, so 6 bytes are asked for first and the answer
      // then grows: a key of 8 bytes makes 14.
      need.full = need.minimum = received.size() < 6 ? 6 : 6 + size_t{received[5]};
      break;
    case CMD_WRITE_IMAGE:
    case CMD_DELETE_FILE:
      need.full = need.minimum = kImageHeaderLength;
      break;
    case CMD_WRITE_FILE:
      need.full = kConfigHeaderLength;
      need.minimum = kImageHeaderLength;
      break;
    default:  // CMD_LOCATE, CMD_REBOOT and codes the device does not know
      break;
  }
  return need;
}

// An image path counts even when it was announced with the plain file command, so the image
// checksum and the corruption fault apply to it as well.
bool UploadHeader::IsImage() const {
  return command == CMD_WRITE_IMAGE || path == kImagePath || path == kSystemImagePath;
}

// Both arguments are kept by reference and must outlive the device. Flash is not touched until
// PowerOn.
SimDevice::SimDevice(const SimOptions& options, FlashStore& flash)
    : options_(options), flash_(flash) {
  identity_.model = options.model;
  identity_.address =
      AddressOctets(options.reported_address.empty() ? options.address : options.reported_address);
  identity_.mac = options.mac;
  identity_.firmware_major = options.firmware_major;
  identity_.firmware_minor = options.firmware_minor;
  identity_.rssi_raw = RssiRaw(options.rssi_dbm);
  refusals_left_ = options.faults.nak_count;
}

void SimDevice::PowerOn() {
  // Seeding comes before loading, so that seeded values are in force from the first start.
  SeedFlash(flash_, options_.seed);
  settings_ = LoadSettings(flash_);
}

void SimDevice::Reboot() {
  // The refusals left and the last image checksum are not reset, so they carry over a reboot.
  pending_upload_.reset();
  settings_ = LoadSettings(flash_);
}

Bytes SimDevice::StatusReply(uint8_t command, uint8_t status) const {
  Bytes reply(FrameMagic.begin(), FrameMagic.end());
  reply.push_back(command);
  reply.push_back(status);
  return reply;
}

RequestOutcome SimDevice::HandleRequest(ByteView frame) {
  RequestOutcome out;
  if (frame.size() < 5) return out;
  const uint8_t command = frame[4];

  if (command == CMD_WRITE_FILE || command == CMD_WRITE_IMAGE) {
    // No reply: the header only tells what the next connection carries.
    UploadHeader header;
    // Headers are taken before refusals are counted, so they use none up. A newer header replaces
    // one still pending; a bad path becomes empty and is rejected only once the data has come.
    header.command = command;
    header.path = FramePath(frame).value_or("");
    header.length = frame.size() >= 9 ? GetBigEndian32(&frame[5]) : 0;
    header.checksum = frame.size() >= 13 ? GetBigEndian32(&frame[9]) : 0;
    out.note = "header " + std::to_string(header.length) + " bytes for " + PathNote(header.path);
    pending_upload_ = std::move(header);
    return out;
  }

  // A refused request has no effect on flash or settings. With a count of 2 the first two requests
  // are refused and the third is carried out.
  if (refusals_left_ > 0) {
    --refusals_left_;
    out.reply = command == CMD_LINK ? BuildLinkRecord(identity_, settings_, kStatusRefused)
                                    : StatusReply(command, kStatusRefused);
    out.note = "refused";
  } else {
    switch (command) {
      case CMD_LINK:
        out.reply = BuildLinkRecord(identity_, settings_, STATUS_ACK);
        if (options_.faults.oversize) out.reply.resize(kOversizeReplyLength, kOversizeFiller);
        out.note = "link";
        break;
      case CMD_LOCATE:
        out.reply = StatusReply(command, STATUS_ACK);
        out.note = "locate";
        break;
      case CMD_REBOOT:
        out.reply = StatusReply(command, STATUS_ACK);
        out.after = AfterReply::kReboot;
        out.note = "reboot";
        break;
      case CMD_RESET_DEFAULT:
        // The settings in memory keep their old values until the reboot that follows the reply
        // reloads them.
        flash_.RemoveFilesIn(kConfigDir);
        out.reply = StatusReply(command, STATUS_ACK);
        out.after = AfterReply::kReboot;
        out.note = "reset default";
        break;
      case CMD_SET_WIFI_MODE:
        flash_.Write(kWifiModeFile, Bytes{ReplyByte(frame, 5)});
        out.reply = StatusReply(command, STATUS_ACK);
        out.after = AfterReply::kReboot;
        out.note = "wifi mode " + std::to_string(ReplyByte(frame, 5));
        break;
      case CMD_SET_WEB_KEY: {
        // The key is cut to what the frame holds: a stated length of 8 in a 10-byte frame gives 4.
        // A length of 0 stores an empty key.
        const size_t n = frame.size() < 6 ? 0 : std::min<size_t>(frame[5], frame.size() - 6);
        const ByteView key = n == 0 ? ByteView{} : frame.subspan(6, n);
        // Set in memory as well, because this command causes no reboot that would reload it.
        settings_.web_key.assign(key.begin(), key.end());
        flash_.Write(kWebKeyFile, key);
        out.reply = StatusReply(command, STATUS_ACK);
        out.note = "web key";  // the key itself is in the request bytes only
        break;
      }
      case CMD_DELETE_FILE:
        out = HandleDelete(frame);
        break;
      case CMD_VERIFY_IMAGE:
        out.reply = StatusReply(command, STATUS_ACK);
        // The status reply is 6 bytes long; four more make room for the checksum in bytes 6 to 9.
        out.reply.resize(10);
        PutBigEndian32(&out.reply[6], last_image_sum_);
        out.note = "verify " + Hex8(last_image_sum_);
        break;
      default:
        out.reply = StatusReply(command, kStatusFailed);
        out.note = "unknown command";
        break;
    }
  }
  // Spoils the last byte of the magic, in refusals as well; any reply built above is long enough
  // to have it.
  if (options_.faults.bad_magic && !out.reply.empty()) out.reply[3] = 0x5A;
  return out;
}

RequestOutcome SimDevice::HandleDelete(ByteView frame) {
  RequestOutcome out;
  const auto path = FramePath(frame);
  const bool removed = path && flash_.Remove(*path);
  out.reply = StatusReply(CMD_DELETE_FILE, removed ? STATUS_ACK : kStatusFailed);
  out.note = std::string(removed ? "deleted " : "not deleted ") + PathNote(path.value_or(""));
  return out;
}

std::optional<UploadHeader> SimDevice::TakePendingUpload() {
  // Moving from an optional leaves it engaged, so without the reset HasPendingUpload would stay
  // true and the upload could be taken twice.
  auto header = std::move(pending_upload_);
  pending_upload_.reset();
  return header;
}

std::string SimDevice::FinishUpload(const UploadHeader& header, Bytes data) {
  const bool image = header.IsImage();
  if (image && options_.faults.corrupt_upload && !data.empty()) data[data.size() / 2] ^= 0x01;
  const uint32_t sum = FileChecksum(data);
  if (image) {
    last_image_sum_ = sum;
    if (options_.faults.corrupt_upload && data.empty()) ++last_image_sum_;
  }
  std::string note =
      "raw " + std::to_string(data.size()) + " bytes for " + PathNote(header.path) + ": ";
  if (data.size() != header.length) return note + "rejected, length differs from the header";
  if (sum != header.checksum) return note + "rejected, checksum differs from the header";
  if (!FlashStore::SplitDevicePath(header.path)) return note + "rejected, path";
  // The file it replaces makes room for it.
  if (flash_.UsedBytes(header.path) + data.size() > options_.flash_size) {
    return note + "rejected, flash full";
  }
  if (!flash_.Write(header.path, data)) return note + "rejected, flash write failed";
  return note + "stored";
}

}  // namespace kvr::sim
