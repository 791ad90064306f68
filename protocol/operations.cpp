#include "protocol/operations.h"

#include "protocol/config_files.h"
#include "protocol/replies.h"

namespace kvr {

namespace {

OperationStep Send(Bytes frame) {
  return {OperationStep::Kind::kSend, std::move(frame), 0, 0};
}

OperationStep Raw(ByteView data) {
  return {OperationStep::Kind::kRaw, Bytes(data.begin(), data.end()), 0, 0};
}

OperationStep Request(Bytes frame, size_t reply_length) {
  return {OperationStep::Kind::kRequest, std::move(frame), reply_length, 0};
}

OperationStep Pause(int ms) {
  return {OperationStep::Kind::kPause, {}, 0, ms};
}

}  // namespace

uint8_t ApKeyTypeOf(uint8_t record_byte) {
  return record_byte == 0 ? kKeyTypeOpen : kKeyTypeWpa;
}

uint8_t StaKeyTypeOf(uint8_t record_byte) {
  if (record_byte == 0) return kKeyTypeOpen;
  if (record_byte == 1) return kKeyTypeWep;
  return kKeyTypeWpa;
}

OperationPlan PlanFileWrite(std::string_view path, ByteView content,
                            const OperationPauses& pauses) {
  return {Send(BuildFileHeader(CMD_WRITE_FILE, path, static_cast<uint32_t>(content.size()),
                               FileChecksum(content), kConfigHeaderLength)),
          Pause(pauses.file_write_ms), Raw(content)};
}

OperationPlan PlanFileDelete(std::string_view path) {
  return {Request(BuildDeleteFile(path), kStatusReplyLength)};
}

OperationPlan PlanFileSequence(const std::vector<OperationPlan>& operations,
                               const OperationPauses& pauses) {
  OperationPlan plan;
  for (const OperationPlan& operation : operations) {
    if (!plan.empty()) plan.push_back(Pause(pauses.between_files_ms));
    plan.insert(plan.end(), operation.begin(), operation.end());
  }
  return plan;
}

OperationPlan PlanFirmwareUpdate(ByteView image, bool known_model, const OperationPauses& pauses) {
  const auto sum = static_cast<uint32_t>(ImageSum(image) & 0xFFFFFFFFu);
  return {Send(BuildFileHeader(known_model ? CMD_WRITE_FILE : CMD_WRITE_IMAGE,
                               known_model ? kSystemImagePath : kImagePath,
                               static_cast<uint32_t>(image.size()), sum, kImageHeaderLength)),
          Pause(known_model ? pauses.known_model_image_ms : pauses.other_model_image_ms),
          Raw(image), Pause(pauses.before_verify_ms),
          Request(BuildVerifyImage(sum), kVerifyReplyLength)};
}

}  // namespace kvr
