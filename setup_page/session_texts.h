#pragma once
// Every text the setup session, its exchanges, the reply decoder and the device actions show or
// log, in one place so that they can be checked at a glance. Detail lines start with a line break,
// four spaces, a dot and a space.

#include <string_view>

namespace kvr::session_text {

// Activation.
inline constexpr std::string_view kFormStartLog = "Form1 Start";
inline constexpr std::string_view kLocalIpLog = "Local IP:";
// Differs from the log text above only by the space at the end, so the two are not
// interchangeable.
inline constexpr std::string_view kLocalIpPanel = "Local IP: ";
inline constexpr std::string_view kTargetIpPanel = "IP: ";

// Exchange.
inline constexpr std::string_view kRxSizeLog = "RX Size:";
inline constexpr std::string_view kRxTimeoutLog = "Wait RX Timeout!";
inline constexpr std::string_view kWriteErrorTitle = "F01_Socket WR Error";
inline constexpr std::string_view kReadErrorTitle = "F01_Socket RD Error";
inline constexpr std::string_view kAlreadyConnected = "Already connected.";
inline constexpr std::string_view kDeleteFilePanel = "Del File: ";
// The number is part of the text; a change of the retry limit has to be repeated here.
inline constexpr std::string_view kRetryStopped =
    "Device refused the request 3 times, stopped retrying.";

// Reply decoding.
inline constexpr std::string_view kBadHeader = "InValid Header package!";
inline constexpr std::string_view kLocateDone = "Set Locator done!";
inline constexpr std::string_view kRebootDone = "M4 Reset Execute!";
inline constexpr std::string_view kDeleteDone = "Kill file in Flash Done!";
inline constexpr std::string_view kResetDone = "Flash Config been kill!";
// Serves as status text, box title and box message alike, and is shown before the reboot is
// requested.
inline constexpr std::string_view kVerifyMatch = "F/W update Complete! proccess F01_Reboot!";
inline constexpr std::string_view kVerifyMismatch =
    "Update F/W fail with Error! Please retry again.";
// Shown in panel 0 of StatusBar1 for every complete link reply, then overwritten by the MAC text
// when the address matches the target. If it stays, the reply came from a different address.
inline constexpr std::string_view kLinked = "Get Device Linked!!";
inline constexpr std::string_view kMacPrefix = "Dev MAC: ";
inline constexpr std::string_view kLocationPrefix = "Locate: ";
inline constexpr std::string_view kFirmwarePrefix = "FW: ";
inline constexpr std::string_view kRssiPrefix = "RSSI: ";
// Has no leading space, so a value of -61 reads "RSSI: -61dBm".
inline constexpr std::string_view kRssiUnit = "dBm";
// Put into the mask field when the device has no static address; the address and gateway fields
// are emptied instead.
inline constexpr std::string_view kDefaultMask = "255.255.255.0";
inline constexpr std::string_view kLinkIncompleteHead = "Link reply incomplete (";
// With 120 bytes received the full text reads "Link reply incomplete (120 of 196 bytes), not
// used." The decoder compares with link_field::kRecordLength, so the 196 here must change together
// with it.
inline constexpr std::string_view kLinkIncompleteTail = " of 196 bytes), not used.";

// Presence watch.
inline constexpr std::string_view kArpCheckLog = "ARP Check: ";
inline constexpr std::string_view kArpErrLog = "Err";
inline constexpr std::string_view kArpErrSeparator = "..";
inline constexpr std::string_view kArpDoneLog = "ARP Done";
inline constexpr std::string_view kNoConnectionLog = "No TCP answer";
inline constexpr std::string_view kRegetLog = "Re-Get Device..";
inline constexpr std::string_view kDeviceNotFound = "Device not found!!";
inline constexpr std::string_view kNotOfFamily = "Not kVR product!!";

// Device actions.
inline constexpr std::string_view kConfirmTitle = "Confirm";
inline constexpr std::string_view kInformationTitle = "Information";
inline constexpr std::string_view kResetConfirm =
    "Reset to default setting, execute?\n    . Device will Reboot immediately!";
inline constexpr std::string_view kResetComplete =
    "Reset default complete,\n    . Reboot complete.";
inline constexpr std::string_view kRebootConfirm = "Reboot device, execute?";
inline constexpr std::string_view kRebootComplete = "Reboot complete.";
// Closing boxes when the device did not acknowledge the reset or the reboot.
inline constexpr std::string_view kResetRefused =
    "Reset default not done,\n    . The device refused the request.";
inline constexpr std::string_view kResetNoReply =
    "Reset default not confirmed,\n    . The device did not answer the request.";
inline constexpr std::string_view kRebootRefused =
    "Reboot not done,\n    . The device refused the request.";
inline constexpr std::string_view kRebootNoReply =
    "Reboot not confirmed,\n    . The device did not answer the request.";
inline constexpr std::string_view kErrorTitle = "Error found!";

// Waiting for a restarted device (panel 0 of StatusBar2).
inline constexpr std::string_view kRestartWaitHead = "Waiting for the device to restart... ";
inline constexpr std::string_view kRestartWaitTail = " s left";
inline constexpr std::string_view kRestartBack = "Device restarted, page refreshed.";
// The 60 is fixed text and does not follow a change of the waiting time.
inline constexpr std::string_view kRestartGone = "Device did not come back within 60 s.";

}  // namespace kvr::session_text
