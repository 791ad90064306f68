#pragma once
// Every text the scanner window shows or logs, in one place so they can be checked at a glance.

#include <string_view>

namespace kvr::scanner_text {

// Grid headers.
inline constexpr std::string_view kHeaderAddress = "IP Address";
inline constexpr std::string_view kHeaderType = "Device Type";
inline constexpr std::string_view kHeaderLocation = "Location/Locator";
inline constexpr std::string_view kHeaderSetup = "Setup";
// Same text as kHeaderSetup but a constant of its own, so the cell and the column title can be
// worded apart.
inline constexpr std::string_view kSetupCell = "Setup";

// Message boxes.
inline constexpr std::string_view kRangeError = "IP range Error!!";
inline constexpr std::string_view kIpSettingError = "IP Setting Error!!";
inline constexpr std::string_view kScanTitle = "Scan kVR";
inline constexpr std::string_view kLinkTitle = "Device Link";
inline constexpr std::string_view kConnectErrorTitle = "Connect Error";

// Status texts.
inline constexpr std::string_view kPingBeforeScan = "Ping before Scan...";
inline constexpr std::string_view kScanning = "Scanning...";
inline constexpr std::string_view kScanComplete = "Scan Complete";
inline constexpr std::string_view kPingPrefix = "Ping ";
inline constexpr std::string_view kPingSuffix = "...";
inline constexpr std::string_view kLocatorDone = "Set Locator done!";
inline constexpr std::string_view kDeviceCountPrefix = "Get Device : ";
// The number 3 is spelled out here and again in kGaveUpPrefix, so a new limit means editing both
// texts.
inline constexpr std::string_view kProbeGaveUp = "Device refused the request 3 times!";

// Debug log lines.
inline constexpr std::string_view kUdpEnable = "UDP Enable";
inline constexpr std::string_view kStartScan = "Start scan_index:";
inline constexpr std::string_view kScanCompleteLog = "Scan Complete!!";
inline constexpr std::string_view kScanIp = "Scan IP:";
inline constexpr std::string_view kMacCheckPass = "MAC check Pass";
inline constexpr std::string_view kMacOf = "MAC of ";
inline constexpr std::string_view kNotKvr = " not kVR!";
inline constexpr std::string_view kSendLink = "Send Link_F3";
inline constexpr std::string_view kSendLocator = "Send Locator_F3";
inline constexpr std::string_view kRxSize = "RX Size:";
inline constexpr std::string_view kWaitRxTimeout = "Wait RX Timeout!";
inline constexpr std::string_view kRxLen = "sRx Len => ";
inline constexpr std::string_view kInvalidHeader = "InValid Header package!";
inline constexpr std::string_view kDeviceLinked = "Get Device Linked!!";
inline constexpr std::string_view kRepeatInList = "Repeat in list!!";
inline constexpr std::string_view kReplaceList = "Replace list!!";
inline constexpr std::string_view kColLog = "Col=>";
inline constexpr std::string_view kRowLog = "Row=>";
inline constexpr std::string_view kIpLog = "IP=>";
inline constexpr std::string_view kUrlScheme = "http://";
// Lines of our own: why a walk moved on or a click did nothing.
inline constexpr std::string_view kProbeOf = "Probe of ";
inline constexpr std::string_view kNoReplyNextHost = " got no reply, next host";
inline constexpr std::string_view kScanBusy = "Scan in progress, click ignored";
inline constexpr std::string_view kGaveUpPrefix = "Refused 3 times, no more re-sends to ";
inline constexpr std::string_view kNeighboursBy = "Neighbours by ";

// ARP check lines (scanner flavour), each after the address.
inline constexpr std::string_view kArpNotFound = ": Device not found!!";
inline constexpr std::string_view kArpErrHeader = ": Err Header";
inline constexpr std::string_view kArpNotKvr = ": Not kVR product!";
inline constexpr std::string_view kArpDone = ": ARP Done";

}  // namespace kvr::scanner_text
