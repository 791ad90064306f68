// Every reader of device bytes takes arbitrary input without reading out of bounds, and the
// properties callers rely on hold for any reply.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/link_reply.h"
#include "protocol/text.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool TextFieldOk(const std::string& text, size_t width) {
  return text.size() <= width && text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kvr::ByteView reply(data, size);

  const kvr::StatusReply status = kvr::ParseStatusReply(reply);
  Require(!status.accepted() || (size >= 6 && kvr::HasFrameMagic(reply)));

  const kvr::VerifyReply verify = kvr::ParseVerifyReply(reply);
  Require(verify.header.accepted() == status.accepted());

  const kvr::DeviceInfo info = kvr::ParseLinkReply(reply);
  using namespace kvr::link_field;
  Require(TextFieldOk(info.location, kTextWidth));
  Require(TextFieldOk(info.ap_ssid, kTextWidth));
  Require(TextFieldOk(info.sta_ssid, kTextWidth));
  Require(TextFieldOk(info.ap_key, kKeyWidth));
  Require(TextFieldOk(info.sta_key, kKeyWidth));
  Require(kvr::ParseIpv4(info.AddressText()).has_value());
  Require(kvr::ParseMacText(info.MacText()).has_value());
  Require(info.FirmwareText().size() == 6);
  const auto rssi = info.RssiDbm();
  Require(!rssi || (*rssi < 0 && *rssi >= -65535));

  // Device text is shown after conversion; converting back gives the device's bytes again.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string utf8 = kvr::Cp1252ToUtf8(bytes);
  const kvr::Cp1252Result back = kvr::Utf8ToCp1252(utf8);
  Require(back.bytes.has_value() && *back.bytes == bytes);

  // Whatever user text the conversion accepts converts back to the same text.
  const kvr::Cp1252Result typed = kvr::Utf8ToCp1252(bytes);
  if (typed.bytes) Require(kvr::Cp1252ToUtf8(*typed.bytes) == bytes);
  return 0;
}
