#pragma once
// The setup page's controls by the names its design gives them. Logic, front ends and tests name
// a control only through these.

namespace kvr::form1 {

inline constexpr char kWindow[] = "Form1";

// Status: the device, its location and signal, the locator.
inline constexpr char kStatusGroup[] = "GroupBox3";
inline constexpr char kDeviceLabel[] = "Label4";
inline constexpr char kLocationLabel[] = "Label5";
inline constexpr char kRssiLabel[] = "Label15";
inline constexpr char kLocateImage[] = "Image3";

// Access point.
inline constexpr char kApGroup[] = "GroupBox1";
inline constexpr char kApSsidCaption[] = "Label1";
inline constexpr char kApKeyTypeCaption[] = "Label3";
inline constexpr char kApKeyCaption[] = "Label2";
inline constexpr char kApSsidEdit[] = "Edit1";
inline constexpr char kApOpenRadio[] = "RadioButton1";
inline constexpr char kApWpaRadio[] = "RadioButton2";
inline constexpr char kApKeyEdit[] = "Edit2";
inline constexpr char kApApplyImage[] = "Image5";

// Station, with its static address.
inline constexpr char kStationGroup[] = "GroupBox2";
inline constexpr char kStationSsidCaption[] = "Label6";
inline constexpr char kStationKeyTypeCaption[] = "Label7";
inline constexpr char kStationKeyCaption[] = "Label8";
inline constexpr char kStationSsidEdit[] = "Edit3";
inline constexpr char kStationOpenRadio[] = "RadioButton3";
inline constexpr char kStationWepRadio[] = "RadioButton4";
inline constexpr char kStationWpaRadio[] = "RadioButton5";
inline constexpr char kStationKeyEdit[] = "Edit4";
inline constexpr char kStationApplyImage[] = "Image6";
inline constexpr char kStaticIpCheck[] = "CheckBox1";
inline constexpr char kStaticIpPanel[] = "Panel1";
inline constexpr char kStaticIpCaption[] = "Label12";
inline constexpr char kStaticMaskCaption[] = "Label13";
inline constexpr char kStaticGatewayCaption[] = "Label14";
inline constexpr char kStaticIpEdit[] = "Edit8";
inline constexpr char kStaticMaskEdit[] = "Edit9";
inline constexpr char kStaticGatewayEdit[] = "Edit10";
inline constexpr char kStaticApplyImage[] = "Image2";

// Wi-Fi mode.
inline constexpr char kWifiModeGroup[] = "GroupBox5";
inline constexpr char kApModeRadio[] = "RadioButton6";
inline constexpr char kStationModeRadio[] = "RadioButton7";
inline constexpr char kWifiModeApplyImage[] = "Image7";

// Web login key.
inline constexpr char kWebGroup[] = "GroupBox4";
inline constexpr char kWebKeyCaption[] = "Label9";
inline constexpr char kWebKeyEdit[] = "Edit6";
inline constexpr char kWebKeyApplyImage[] = "Image8";

// Modbus port.
inline constexpr char kModbusGroup[] = "GroupBox7";
inline constexpr char kModbusPortCaption[] = "Label11";
inline constexpr char kModbusPortEdit[] = "Edit7";
inline constexpr char kModbusApplyImage[] = "Image1";

// Location string.
inline constexpr char kLocationGroup[] = "GroupBox6";
inline constexpr char kLocationCaption[] = "Label10";
inline constexpr char kLocationEdit[] = "Edit5";
inline constexpr char kLocationApplyImage[] = "Image9";

// Device actions, progress, log and status.
inline constexpr char kResetDefaultImage[] = "Image10";
inline constexpr char kUpdateFirmwareImage[] = "Image4";
inline constexpr char kRebootImage[] = "Image11";
inline constexpr char kGauge[] = "CGauge1";
inline constexpr char kLog[] = "Memo1";
inline constexpr char kStatusBar1[] = "StatusBar1";
inline constexpr char kStatusBar2[] = "StatusBar2";

}  // namespace kvr::form1
