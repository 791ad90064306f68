#pragma once
// Every text the settings editors, the file transfer and the firmware update show or log, in one
// place so that they can be checked at a glance. Detail lines start with a line break, four spaces,
// a dot and a space.

#include <string_view>

namespace kvr::editor_text {

// Captions shared by the editors' boxes.
inline constexpr std::string_view kErrorTitle = "Error found!";
inline constexpr std::string_view kConfirmTitle = "Confirm";
inline constexpr std::string_view kInformationTitle = "Information";

// Status bar (panel 0 of StatusBar2) and gauge.
inline constexpr std::string_view kStatusSendFileName = "Send FileName: ";
inline constexpr std::string_view kStatusTransferLength = "Transfer Length => ";
inline constexpr std::string_view kStatusImageLength = "MCUImg F01_FileLength => ";
inline constexpr std::string_view kStatusImageTooLarge = "File Lengths > Buffer Size, Abort!";
inline constexpr std::string_view kStatusImageChecksum = "Send MCUImg CheckSum => ";

// Access point and station.
inline constexpr std::string_view kApConfirmHead = "Modify AP SSID, execute?\n    . SSID: ";
inline constexpr std::string_view kStaConfirmHead = "Modify STA SSID, execute?\n    . SSID: ";
// This line and the key line bring no line break, so the text before each has to end with one. The
// bracket is left open for the text after the type name to close.
inline constexpr std::string_view kTypeLine = "    . Type: [";
inline constexpr std::string_view kKeyLine = "    . KEY: ";
// By this wording the longest SSID has 30 characters. The text repeats limits that are checked
// elsewhere, so both have to change together.
inline constexpr std::string_view kWirelessError =
    "    . SSID must less then 31 chars.\n    . Key must around chars  8~14.\n    . If Open type "
    "selected, Key can be ignore.";
inline constexpr std::string_view kApDone =
    "AP SSID write complete,\n    . Manual Reboot to take effect!";
inline constexpr std::string_view kStaDone =
    "STA SSID write complete,\n    . Manual Reboot to take effect!";
inline constexpr std::string_view kKeyTypeOpenName = "OPEN";
inline constexpr std::string_view kKeyTypeWepName = "WEP";
inline constexpr std::string_view kKeyTypeWpaName = "WPA/WPA2";

// Wi-Fi mode.
inline constexpr std::string_view kModeConfirmHead =
    "Modify Wi-Fi Mode, execute?\n    . Wi-Fi Mode: ";
// Starts with the full stop that ends the mode's line: head, "AP Mode" and this give "    . Wi-Fi
// Mode: AP Mode." and then the reboot warning.
inline constexpr std::string_view kModeConfirmTail = ".\n    . Device will Reboot immediately!";
inline constexpr std::string_view kModeApName = "AP Mode";
inline constexpr std::string_view kModeStationName = "Station Mode";
// Reports the reboot as done, where the SSID texts ask the user for one.
inline constexpr std::string_view kModeDone = "Wi-Fi Mode write complete,\n    . Reboot complete.";

// Web key.
inline constexpr std::string_view kWebKeyConfirmHead = "Modify WEB Key, execute?\n    . WEB Key: ";
// The line break leaves the question with an empty last line.
inline constexpr std::string_view kWebKeyConfirmTail = ".\n";
inline constexpr std::string_view kWebKeyDone =
    "WEB Key write complete,\n    .Take effect immediately.";
// A detail line without a heading; the length is exact, not an upper limit.
inline constexpr std::string_view kWebKeyError = "    . WEB Key must be 5 chars.";

// Location.
inline constexpr std::string_view kLocationConfirmHead =
    "Modify Location string, execute?\n    . Location: ";
inline constexpr std::string_view kLocationConfirmTail = ".\n";
inline constexpr std::string_view kLocationDone =
    "Location string write complete,\n    . Manual Reboot to take effect!";
// As with the SSID, 30 characters is the longest this wording allows.
inline constexpr std::string_view kLocationError = "    . Location string must less then 31 chars.";

// Static address.
inline constexpr std::string_view kStaticConfirmHead =
    "Modify Station Static IP, Mask, Gateway, execute?\n    . IP: ";
// Neither this nor the gateway line starts with a line break; one has to follow the address and
// another the mask.
inline constexpr std::string_view kStaticMaskLine = "    . Mask: ";
inline constexpr std::string_view kStaticGatewayLine = "    . Gateway: ";
inline constexpr std::string_view kStaticDone =
    "Station Static IP write complete,\n    . Manual Reboot to take effect!";
inline constexpr std::string_view kStaticError = "    . IP, Mask, Gateway input error.\n";
// Complete as it stands, with no value to add.
inline constexpr std::string_view kStaticDeleteConfirm =
    "Delete Station Static IP config, execute?\n";
inline constexpr std::string_view kStaticDeleteDone =
    "Station Static IP delete complete,\n    . Manual Reboot to take effect!";

// Modbus port.
inline constexpr std::string_view kModbusConfirmHead = "Modify Modbus Port, execute?\n    . Port: ";
// Only the full stop, without the line break that the web key and location tails have.
inline constexpr std::string_view kModbusConfirmTail = ".";
inline constexpr std::string_view kModbusDone =
    "Modify Modbus Port write complete,\n    . Manual Reboot to take effect!";
// A title of its own, in place of the shared error title.
inline constexpr std::string_view kModbusErrorTitle = "Modbus port input Error";
inline constexpr std::string_view kModbusPortTaken = "Port already used!";
// The file holds 16 bits; a larger number would silently become another port.
inline constexpr std::string_view kModbusOutOfRange = "Port must be 0~65535!";

// Firmware update.
inline constexpr std::string_view kFirmwareConfirm = "F/W Update, execute?";
inline constexpr std::string_view kFirmwareDone =
    "F/W Update complete,\n    . Manual Reboot to take effect!";
inline constexpr std::string_view kFirmwareFilter = "bin|*.bin";
inline constexpr std::string_view kFirmwareDefaultExt = "*.bin";
inline constexpr std::string_view kFirmwareUnreadable = "F/W file cannot be read,\n    . ";
inline constexpr std::string_view kFirmwareUnreadableTail = "\n    . Nothing was sent.";
inline constexpr std::string_view kFirmwareEmpty = "F/W file is empty,\n    . ";
inline constexpr std::string_view kFirmwareNoVerifyReply =
    "F/W Update not confirmed,\n    . No reply to the verification.\n    . Please retry again.";
inline constexpr std::string_view kFirmwareVerifyRefused =
    "F/W Update failed,\n    . The device refused the verification.\n    . Please retry again.";
inline constexpr std::string_view kFirmwareVerifyOffTopic =
    "F/W Update not confirmed,\n    . The reply did not answer the verification.\n    . Please "
    "retry again.";
inline constexpr std::string_view kFirmwareVerifyInvalid =
    "F/W Update not confirmed,\n    . The reply to the verification was not valid.\n    . Please "
    "retry again.";

// Debug log lines (never a key's value).
inline constexpr std::string_view kLogApKey = "AP_KEY =";
inline constexpr std::string_view kLogApSsid = "AP_SSID =";
inline constexpr std::string_view kLogStaKey = "STA_KEY =";
inline constexpr std::string_view kLogStaKeyType = "STA_KTYPE =";
inline constexpr std::string_view kLogStaSsid = "STA_SSID =";
inline constexpr std::string_view kLogWebKey = "WEB Key =";
// Lets the log tell that a key is empty without showing any key.
inline constexpr std::string_view kLogWebKeyEmpty = "Key empty";
inline constexpr std::string_view kLogLocation = "Location =";
// The log labels end without a space, so a value joined straight on reads "Modbus Port =502".
inline constexpr std::string_view kLogModbusPort = "Modbus Port =";

}  // namespace kvr::editor_text
