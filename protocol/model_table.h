#pragma once
// The device model table: what each window shows for a device type code.

#include <array>
#include <cstdint>
#include <string_view>

namespace kvr {

struct ModelRow {
  uint8_t code;
  std::string_view setup_name;           // setup page, Label4
  bool known_model;                      // setup page: firmware goes to the system image path
  std::string_view scanner_description;  // scanner debug log
  std::string_view list_name;            // scanner list, "Device Type" column
};

// Ten known codes and, last, the row for every other code.
extern const std::array<ModelRow, 11> ModelTable;

// The row of `code`, or the last row when no row has it.
const ModelRow& LookupModel(uint8_t code);

}  // namespace kvr
