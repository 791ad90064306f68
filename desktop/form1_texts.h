/*
 * Holds the setup page's fixed captions, labels, hints and starting edit texts as compile-time
 * strings. Apart from the page's caption, the names are those of controls placed in
 * desktop/form1_layout.h, with Hint added for a hint, and the groups follow the same order as
 * there.
 */
#pragma once
// Every text of the setup page's layout. Texts the logic writes at run time live with the logic.

namespace kvr::form1_texts {

inline constexpr const char* kCaption = "Setup page";

inline constexpr const char* kGroupBox3 = "Status";
inline constexpr const char* kLabel4 = "xxxx";
inline constexpr const char* kLabel5 = "xxxx";
inline constexpr const char* kLabel15 = "RSSI:";
inline constexpr const char* kImage3Hint = "Find me";

inline constexpr const char* kGroupBox1 = "AP ";  // the trailing space is part of the caption
// Label1 starts at x 16 and Edit1 at 95, so a text wider than 79 pixels would run into the edit.
inline constexpr const char* kLabel1 = "SSID Name:";
inline constexpr const char* kLabel3 = "Key Type:";
inline constexpr const char* kLabel2 = "SSID Key:";
inline constexpr const char* kRadioButton1 = "Open";
inline constexpr const char* kRadioButton2 = "WPA/WPA2";

inline constexpr const char* kGroupBox2 = "Station";
inline constexpr const char* kLabel6 = "SSID Name:";
inline constexpr const char* kLabel7 = "Key Type:";
inline constexpr const char* kLabel8 = "SSID Key:";
inline constexpr const char* kEdit3 = "VexaHUB";
inline constexpr const char* kRadioButton3 = "Open";
inline constexpr const char* kRadioButton4 = "WEP";
// The tightest fit in the row: RadioButton5 starts at 257 and is 85 wide, so it ends at 342 in a
// group 347 wide.
inline constexpr const char* kRadioButton5 = "WPA/WPA2";
inline constexpr const char* kCheckBox1 = "Static IP";
inline constexpr const char* kCheckBox1Hint = "Static IP, only Station mode";
inline constexpr const char* kLabel12 = "IP:";
inline constexpr const char* kLabel13 = "Net mask:";
inline constexpr const char* kLabel14 = "Gate way:";
inline constexpr const char* kEdit8Hint = "Station mode Static IP";
// A 24-bit mask: the first three bytes name the network and the last one the host.
inline constexpr const char* kEdit9 = "255.255.255.0";
inline constexpr const char* kEdit9Hint = "Station mode Subnet mask";
inline constexpr const char* kEdit10Hint = "Station mode Gateway";

inline constexpr const char* kGroupBox5 = "WiFi Mode ";  // trailing space as stored
inline constexpr const char* kRadioButton6 = "AP ";      // trailing space as stored
inline constexpr const char* kRadioButton7 = "Station";

inline constexpr const char* kGroupBox4 = "WEB";
inline constexpr const char* kLabel9 = "Login Key:";

inline constexpr const char* kGroupBox7 = "Modbus";
inline constexpr const char* kLabel11 = "Port:";

inline constexpr const char* kGroupBox6 = "Location";
inline constexpr const char* kLabel10 = "String:";

// Of the three action pictures in the bottom row, only this one has a hint here.
inline constexpr const char* kImage11Hint = "Reboot";

}  // namespace kvr::form1_texts
