#pragma once
// The setup page's settings editors and the firmware update: validate, confirm, check that the
// device is reachable, write, report.

#include <string>
#include <string_view>

#include "setup_page/setup_context.h"

namespace kvr {

// A key as the confirmation boxes show it: its first and last character with an asterisk for
// each one between; a key of one or two characters is asterisks only.
std::string MaskedKey(const std::string& utf8);

class SetupEditors {
 public:
  explicit SetupEditors(SetupContext& context);
  ~SetupEditors();

  void Image1Click();  // Modbus port
  void Image2Click();  // static address (or its deletion)
  void Image4Click();  // firmware update
  void Image5Click();  // access point
  void Image6Click();  // station
  void Image7Click();  // Wi-Fi mode
  void Image8Click();  // web key
  void Image9Click();  // location
  void CheckBox1Click();

 private:
  // Answers true (after telling the user) when a transfer or an exchange holds the page.
  bool RefuseWhileBusy();
  // The editors' boxes.
  bool Confirm(const std::string& text);
  void ShowInputError(std::string_view text);
  void ShowDone(std::string_view text);
  // Answers DeviceReachable; when false, tells the user that nothing was sent.
  bool ReachableOrTell();
  void WirelessEditor(bool station);

  SetupContext& ctx_;
};

}  // namespace kvr
