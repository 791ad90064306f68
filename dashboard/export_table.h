#pragma once
// The page's "Export CSV": the devices shown, as a table whose cells the one CSV writer of every
// program writes (protocol/csv_cell.h), so that a text comes back unchanged through an import.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvr::dashboard {

// The columns, in order: the keys of a device record (Engine::Devices()).
extern const std::vector<std::string> kExportColumns;

// The header line and one line per device of `devices` (records as Engine::Devices() gives them)
// whose address is among `addresses`, in the order of `addresses`; each line ends in CRLF.
std::string ExportCsv(const nlohmann::json& devices, const std::vector<uint32_t>& addresses);

}  // namespace kvr::dashboard
