/*
 * Checks the plain helpers behind the device list: sort order, CSV export, hint and clipboard
 * texts, and the fallbacks for remembered settings. The tests call them with literal rows or
 * strings and compare results directly, so no window, network or event loop takes part. Sorting
 * returns row indexes rather than rows, and a small helper turns those into addresses that read
 * well in a failure.
 */
#include "discovery/device_list.h"

#include <gtest/gtest.h>

#include "protocol/csv_cell.h"

namespace kvr {
namespace {

// Applies an index order to the rows: order {2, 1} gives the addresses of rows[2] and then
// rows[1]. Indexes are not checked, so each must be below rows.size().
std::vector<std::string> Addresses(const std::vector<ListedDevice>& rows,
                                   const std::vector<size_t>& order) {
  std::vector<std::string> out;
  for (size_t i : order) out.push_back(rows[i].address);
  return out;
}

TEST(DeviceListTest, AddressesSortByTheirNumbersNotTheirText) {
  const std::vector<ListedDevice> rows = {
      {"192.168.1.100", "", "", "", ""}, {"192.168.1.9", "", "", "", ""},
      {"10.0.0.1", "", "", "", ""},      {"192.168.1.20", "", "", "", ""},
      {"garbage", "", "", "", ""},
  };
  // By number the last octets run 9, 20, 100; by text "100" would come first. A cell that is no
  // address goes behind the real ones.
  EXPECT_EQ(Addresses(rows, SortOrder(rows, 0, false)),
            (std::vector<std::string>{"10.0.0.1", "192.168.1.9", "192.168.1.20", "192.168.1.100",
                                      "garbage"}));
  // Descending reverses the whole order, so the cell that is no address now leads.
  EXPECT_EQ(Addresses(rows, SortOrder(rows, 0, true)),
            (std::vector<std::string>{"garbage", "192.168.1.100", "192.168.1.20", "192.168.1.9",
                                      "10.0.0.1"}));
}

TEST(DeviceListTest, TextColumnsSortByTextAndEqualKeysKeepTheirOrder) {
  const std::vector<ListedDevice> rows = {
      {"a1", "kVR-B", "hall", "", ""},
      {"a2", "kVR-A", "yard", "", ""},
      {"a3", "kVR-B", "attic", "", ""},
  };
  // a1 and a3 share the model kVR-B; a1 stays ahead because it came first in the input.
  EXPECT_EQ(Addresses(rows, SortOrder(rows, 1, false)),
            (std::vector<std::string>{"a2", "a1", "a3"}));
  EXPECT_EQ(Addresses(rows, SortOrder(rows, 2, false)),
            (std::vector<std::string>{"a3", "a1", "a2"}));
  // All cells of this column are empty, so every key is equal and the input order must survive
  // untouched.
  EXPECT_EQ(Addresses(rows, SortOrder(rows, 3, false)),
            (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST(DeviceListTest, CsvCellsThatCouldBeFormulasAreNeutralisedAndQuotedWhenNeeded) {
  // Two steps show here: a leading = + - @ tab, carriage return or apostrophe gets an apostrophe
  // in front, then a comma, quote or line break wraps the cell in quotes with inner quotes
  // doubled. "a-b=c" stays as it is because only the first character counts for the guard.
  const std::pair<std::string, std::string> cases[] = {
      {"hall", "hall"},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"a-b=c", "a-b=c"},
      {"", ""},
      // The guard itself is guarded, or a text that starts with it would lose it on the way back.
      {"'=x", "''=x"},
      {"'plain", "''plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CsvTextField(in), out) << in;
}

TEST(DeviceListTest, CsvHasAHeaderAndOneLinePerDevice) {
  const std::vector<ListedDevice> devices = {
      {"127.0.0.2", "kVR-100", "=cmd", "02:5E:91:00:00:02", "V01.07"},
      {"127.0.0.3", "kVR-200", "roof, east", "02:5E:91:00:00:03", "V02.00"},
  };
  // The byte order mark is a literal of its own because the "a" of "address" is a hex digit and
  // would be read into the \xBF escape.
  EXPECT_EQ(DeviceListCsv(devices),
            "\xEF\xBB\xBF"
            "address,model,location,mac,firmware\r\n"
            "127.0.0.2,kVR-100,'=cmd,02:5E:91:00:00:02,V01.07\r\n"
            "127.0.0.3,kVR-200,\"roof, east\",02:5E:91:00:00:03,V02.00\r\n");
  EXPECT_EQ(DeviceListCsv({}),
            "\xEF\xBB\xBF"
            "address,model,location,mac,firmware\r\n");
}

// A location that starts with the guard keeps it through the export and a settings table.
TEST(DeviceListTest, ATextStartingWithTheGuardIsGuardedToo) {
  EXPECT_EQ(DeviceListCsv({{"127.0.0.2", "kVR-100", "'=x", "02:5E:91:00:00:02", "V01.07"}}),
            "\xEF\xBB\xBF"
            "address,model,location,mac,firmware\r\n"
            "127.0.0.2,kVR-100,''=x,02:5E:91:00:00:02,V01.07\r\n");
}

TEST(DeviceListTest, ProgressHintsAndClipboardTexts) {
  EXPECT_EQ(ScanProgressText(1, 254), "1 / 254");
  // A count beyond the total is capped, so 300 of 16 reads 16 / 16.
  EXPECT_EQ(ScanProgressText(300, 16), "16 / 16");
  EXPECT_EQ(TargetLinkHint("192.168.1.7"), "Probe 192.168.1.7 again");
  EXPECT_NE(DoubleClickHint(0).find("web page"), std::string::npos);
  EXPECT_EQ(DoubleClickHint(0), DoubleClickHint(1));
  EXPECT_NE(DoubleClickHint(2).find("locate"), std::string::npos);
  EXPECT_NE(DoubleClickHint(3).find("setup page"), std::string::npos);
  EXPECT_EQ(DoubleClickHint(4), "");
  EXPECT_EQ(RowClipboardText({"1.2.3.4", "kVR-100", "hall", "mac", "fw"}),
            "1.2.3.4\tkVR-100\thall");
}

TEST(DeviceListTest, RememberedAdapterFallsBackToTheFirstUsableOne) {
  const std::vector<std::string> usable = {"eth0", "wlan0"};
  EXPECT_EQ(RememberedAdapterIndex("wlan0", usable), 1);
  EXPECT_EQ(RememberedAdapterIndex("eth0", usable), 0);
  EXPECT_EQ(RememberedAdapterIndex("usb0", usable), 0);
  EXPECT_EQ(RememberedAdapterIndex("", usable), 0);
  // With no usable adapter there is no first one to fall back to, so -1 stands for none.
  EXPECT_EQ(RememberedAdapterIndex("wlan0", {}), -1);
}

TEST(DeviceListTest, RememberedRangeIsTakenOnlyAsAPairAScanAccepts) {
  struct Case {
    const char *first, *last, *want_first, *want_last;
  };
  // One bad end discards the good one too: 30 with an empty last gives 1..16, not 30..16.
  for (const Case& c :
       {Case{"30", "200", "30", "200"}, Case{"7", "7", "7", "7"}, Case{"1", "254", "1", "254"},
        Case{"120", "16", "1", "16"}, Case{"30", "", "1", "16"}, Case{"", "200", "1", "16"},
        Case{"0", "200", "1", "16"}, Case{"30", "255", "1", "16"}, Case{"30x", "200", "1", "16"},
        Case{"", "", "1", "16"}}) {
    EXPECT_EQ(RememberedRange(c.first, c.last, "1", "16"),
              (std::pair<std::string, std::string>{c.want_first, c.want_last}))
        << c.first << ".." << c.last;
  }
}

TEST(DeviceListTest, RememberedHostsOutsideTheRangeFallBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"}, {"254", "254"}, {"0", "1"}, {"255", "1"}, {"", "1"}, {"1x", "1"}, {"-3", "1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(RememberedHost(in, "1"), out) << in;
}

}  // namespace
}  // namespace kvr
