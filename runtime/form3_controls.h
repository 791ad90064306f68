#pragma once
// The scanner window's controls by the names its design gives them. Logic, front ends and tests
// name a control only through these.

namespace kvr::form3 {

inline constexpr char kWindow[] = "Form3";

inline constexpr char kAdapterCombo[] = "ComboBox1";
inline constexpr char kAdapterErrorLabel[] = "Label4";  // under the combo box
inline constexpr char kRefreshButton[] = "SpeedButton5";
inline constexpr char kFromCaption[] = "Label3";
inline constexpr char kFirstHostEdit[] = "Edit1";
inline constexpr char kToCaption[] = "Label2";
inline constexpr char kLastHostEdit[] = "Edit2";
inline constexpr char kScanButton[] = "SpeedButton25";
inline constexpr char kDeviceCountLabel[] = "Label1";
inline constexpr char kTargetLinkButton[] = "SpeedButton15";
inline constexpr char kDeviceGrid[] = "StringGrid1";
inline constexpr char kLog[] = "Memo1";
inline constexpr char kStatusBar1[] = "StatusBar1";
inline constexpr char kStatusBar2[] = "StatusBar2";

}  // namespace kvr::form3
