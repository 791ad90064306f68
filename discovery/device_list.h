#pragma once
// The device list beyond its grid: sort order, export text, copy text, progress and hint texts, and
// which adapter a remembered choice stands for. Plain functions, no display needed.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr {

// One listed device as the link reply described it. Every text came from the device.
struct ListedDevice {
  std::string address;
  std::string model;
  std::string location;  // without the grid's padding
  std::string mac;
  std::string firmware;
};

// Addresses compare by their four numbers; text that is not an address sorts after every address,
// by its bytes.
bool AddressLess(std::string_view a, std::string_view b);

// The order in which `rows` are shown when sorted by `column` (0 address, 1 model, 2 location,
// anything else: as listed), ascending or descending. Equal keys keep their listed order.
std::vector<size_t> SortOrder(const std::vector<ListedDevice>& rows, int column, bool descending);

// The header line and one line per device, each ending in CRLF; the cells as CsvTextField
// (protocol/csv_cell.h) writes them.
std::string DeviceListCsv(const std::vector<ListedDevice>& devices);

// The visible columns of one row, tab-separated, for the clipboard.
std::string RowClipboardText(const ListedDevice& device);

// "done / total" for a scan of `total` hosts.
std::string ScanProgressText(uint32_t done, uint32_t total);

// What a double-click on a device cell of `column` does.
std::string DoubleClickHint(int column);
// What "Target Link" will probe.
std::string TargetLinkHint(std::string_view address);

// The index in `usable` of the adapter named `remembered`; the first one (0) when it is missing,
// empty or no longer usable. -1 when there is no usable adapter.
int RememberedAdapterIndex(std::string_view remembered, const std::vector<std::string>& usable);

// A remembered host number for a range field: its digits when it is 1..254, else `fallback`.
std::string RememberedHost(std::string_view remembered, std::string_view fallback);

// A remembered scan range (first, last): taken only as a pair that a scan accepts, both 1..254
// and first <= last; otherwise the fallback pair, so that a kept range never starts a scan with
// "IP range Error!!".
std::pair<std::string, std::string> RememberedRange(std::string_view first, std::string_view last,
                                                    std::string_view fallback_first,
                                                    std::string_view fallback_last);

}  // namespace kvr
