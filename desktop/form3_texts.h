#pragma once
// Every text of the scanner window's layout. Texts the logic writes at run time live with the
// logic.

namespace kvr::form3_texts {

inline constexpr const char* kCaption = "kVR IP Sacnner V1.00(20180827)";

inline constexpr const char* kComboBox1Hint = "Select Network Adapter";
inline constexpr const char* kSpeedButton5Caption = "Adapter";
inline constexpr const char* kSpeedButton5Hint = "Network Adapter Refresh";
inline constexpr const char* kLabel3 = "Scan IP from:";
inline constexpr const char* kEdit1 = "1";
inline constexpr const char* kEdit1Hint = "Start IP to scan";
inline constexpr const char* kLabel2 = "to";
inline constexpr const char* kEdit2 = "16";
inline constexpr const char* kEdit2Hint = "End IP to scan";
inline constexpr const char* kSpeedButton25Hint = "Scan Device";
inline constexpr const char* kLabel1 = "Get Device :";
inline constexpr const char* kStringGrid1Hint = "Device List";
inline constexpr const char* kSpeedButton15Caption = "Target Link";

}  // namespace kvr::form3_texts
