/*
 * Holds the rules for ordering, exporting and describing listed devices, and for turning stored
 * settings back into usable ones. The functions keep no state and work only on their arguments.
 * SortOrder returns positions instead of moving rows, so the scanner can rearrange its own, fuller
 * rows by them. Stored values that do not hold up are replaced by a fallback, without an error.
 */
#include "discovery/device_list.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "protocol/csv_cell.h"
#include "protocol/text.h"

namespace kvr {

bool AddressLess(std::string_view a, std::string_view b) {
  const auto ia = ParseIpv4(a);
  const auto ib = ParseIpv4(b);
  if (ia && ib) return *ia < *ib;
  if (ia.has_value() != ib.has_value()) return ia.has_value();  // addresses first
  return a < b;
}

std::vector<size_t> SortOrder(const std::vector<ListedDevice>& rows, int column, bool descending) {
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto key_less = [&](size_t x, size_t y) {
    const ListedDevice& a = rows[x];
    const ListedDevice& b = rows[y];
    switch (column) {
      case 0:
        return AddressLess(a.address, b.address);
      case 1:
        return a.model < b.model;
      case 2:
        return a.location < b.location;
      default:
        return false;
    }
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // Descending swaps the arguments instead of negating the result: a negated "less" would be
    // true for equal keys, which std::stable_sort does not allow. Models B, A, B sorted descending
    // give 0, 2, 1, with the two B rows still in listed order.
    return descending ? key_less(y, x) : key_less(x, y);
  });
  return order;
}

std::string DeviceListCsv(const std::vector<ListedDevice>& devices) {
  // A file for spreadsheets: the mark tells them the text is UTF-8.
  std::string out = std::string(kUtf8Bom) + "address,model,location,mac,firmware\r\n";
  for (const ListedDevice& d : devices) {
    out += CsvTextField(d.address) + "," + CsvTextField(d.model) + "," + CsvTextField(d.location) +
           "," + CsvTextField(d.mac) + "," + CsvTextField(d.firmware) + "\r\n";
  }
  return out;
}

std::string RowClipboardText(const ListedDevice& device) {
  return device.address + "\t" + device.model + "\t" + device.location;
}

std::string ScanProgressText(uint32_t done, uint32_t total) {
  return std::to_string(std::min(done, total)) + " / " + std::to_string(total);
}

std::string DoubleClickHint(int column) {
  // These columns have to match the switch in the scanner's double-click handler, or the hint
  // promises the wrong action.
  switch (column) {
    case 0:
    case 1:
      return "Double-click: open the device's web page";
    case 2:
      return "Double-click: locate the device (its LED blinks)";
    case 3:
      return "Double-click: open the setup page";
    default:
      return {};
  }
}

std::string TargetLinkHint(std::string_view address) {
  return "Probe " + std::string(address) + " again";
}

int RememberedAdapterIndex(std::string_view remembered, const std::vector<std::string>& usable) {
  if (usable.empty()) return -1;
  if (remembered.empty()) return 0;
  const auto it = std::find(usable.begin(), usable.end(), remembered);
  return it == usable.end() ? 0 : static_cast<int>(it - usable.begin());
}

std::pair<std::string, std::string> RememberedRange(std::string_view first, std::string_view last,
                                                    std::string_view fallback_first,
                                                    std::string_view fallback_last) {
  // Either host not valid, or the two out of order: neither is taken.
  const std::string a = RememberedHost(first, "");
  const std::string b = RememberedHost(last, "");
  // An empty string marks a refused host, and testing for it first means std::stoi sees only
  // digits from 1 to 254. A stored 20 and 5 gives both fallbacks, not a mix.
  if (a.empty() || b.empty() || std::stoi(a) > std::stoi(b)) {
    return {std::string(fallback_first), std::string(fallback_last)};
  }
  return {a, b};
}

std::string RememberedHost(std::string_view remembered, std::string_view fallback) {
  int value = 0;
  const char* end = remembered.data() + remembered.size();
  const auto [ptr, ec] = std::from_chars(remembered.data(), end, value);
  // Besides the range, the whole text has to be a number: `12a` stops before the end, a leading
  // space or plus sign does not parse, and a number too large for int sets ec.
  if (remembered.empty() || ec != std::errc() || ptr != end || value < 1 || value > 254) {
    return std::string(fallback);
  }
  // Writing the number anew drops leading zeros, so `007` comes back as `7`.
  return std::to_string(value);
}

}  // namespace kvr
