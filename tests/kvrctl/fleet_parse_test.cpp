// Parsing and validation of what kvrctl is given: ranges, settings, settings tables.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "fleet/change_csv.h"
#include "fleet/change_set.h"
#include "fleet/target_range.h"
#include "protocol/config_files.h"
#include "protocol/frame.h"
#include "protocol/text.h"

namespace kvr::fleet {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed dotted addresses; text
// meant to be refused belongs in a case table that goes through ParseRange.
uint32_t Ip(const char* text) {
  return *ParseIpv4(text);
}

TEST(TargetRange, ParsesCidrStartEndAndSingleAddresses) {
  struct Case {
    const char* text;
    const char* first;
    const char* last;
    uint64_t size;
  };
  // A /22 spans 1024 addresses, and dropping the network and broadcast addresses leaves 1022
  // hosts. A /31 and a /32 have none to spare, so they keep every address. Start-end ranges
  // include both ends: .20 to .40 is 21, and 1.250 to 2.3 is 6 + 4 = 10 across the group boundary.
  // In the short form "20-40" the end replaces the last group only.
  const Case cases[] = {
      {"10.0.0.0/22", "10.0.0.1", "10.0.3.254", 1022},
      {"10.0.1.77/24", "10.0.1.1", "10.0.1.254", 254},  // host bits are ignored
      {"127.0.6.0/29", "127.0.6.1", "127.0.6.6", 6},
      {"192.168.1.8/31", "192.168.1.8", "192.168.1.9", 2},
      {"192.168.1.8/32", "192.168.1.8", "192.168.1.8", 1},
      {"192.168.1.20-192.168.1.40", "192.168.1.20", "192.168.1.40", 21},
      {"192.168.1.250-192.168.2.3", "192.168.1.250", "192.168.2.3", 10},
      {"192.168.1.20-40", "192.168.1.20", "192.168.1.40", 21},
      {"127.0.6.3", "127.0.6.3", "127.0.6.3", 1},
  };
  for (const auto& c : cases) {
    const RangeParse r = ParseRange(c.text);
    // An assertion rather than an expectation, because the lines below dereference the range.
    ASSERT_TRUE(r.range) << c.text << ": " << r.error;
    EXPECT_EQ(r.range->first, Ip(c.first)) << c.text;
    EXPECT_EQ(r.range->last, Ip(c.last)) << c.text;
    EXPECT_EQ(r.range->size(), c.size) << c.text;
  }
}

TEST(TargetRange, RefusesMalformedRangesWithOneLine) {
  // Each text breaks a different rule: prefix above 32, too few or too many groups, missing or
  // non-numeric prefix, missing end, end before start, last group above 255, a name, nothing at
  // all, and a second slash.
  for (const char* text :
       {"10.0.0.0/33", "10.0.0/24", "10.0.0.0/", "10.0.0.0/2x", "1.2.3.4-", "1.2.3.40-1.2.3.20",
        "1.2.3.4-256", "010.0.0.0.1", "host", "", "1.2.3.4/24/1"}) {
    const RangeParse r = ParseRange(text);
    EXPECT_FALSE(r.range) << text;
    EXPECT_FALSE(r.error.empty()) << text;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << text;
  }
}

TEST(TargetRange, ExpandsSortedWithoutDuplicatesAndRefusesHugeRanges) {
  std::string error;
  // The ranges arrive in descending order and overlap at .5 and .6, so 3 + 6 = 9 addresses have to
  // become 7 in ascending order.
  const auto hosts =
      ExpandRanges({*ParseRange("10.0.0.5-7").range, *ParseRange("10.0.0.1-6").range}, &error);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts,
            (std::vector<uint32_t>{Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("10.0.0.3"), Ip("10.0.0.4"),
                                   Ip("10.0.0.5"), Ip("10.0.0.6"), Ip("10.0.0.7")}));
  // A /15 parses well, with 131070 hosts, and is refused only when it is expanded. Parsing and the
  // host limit are separate steps.
  EXPECT_FALSE(ExpandRanges({*ParseRange("10.0.0.0/15").range}, &error));
  EXPECT_NE(error.find("too large"), std::string::npos);
}

TEST(TargetRange, EdgesOfTheAddressSpaceNeitherWrapNorOverflow) {
  struct Case {
    const char* text;
    uint64_t size;
    bool expands;  // within the most hosts one command touches
    const char* last;
  };
  const Case cases[] = {
      {"0.0.0.0/0", 4294967294u, false, "255.255.255.254"},
      {"0.0.0.0-255.255.255.255", 4294967296u, false, "255.255.255.255"},
      {"0.0.0.0/32", 1, true, "0.0.0.0"},
      {"255.255.255.255", 1, true, "255.255.255.255"},
      {"255.255.255.255/31", 2, true, "255.255.255.255"},
      {"255.255.255.250-255", 6, true, "255.255.255.255"},
      {"10.0.0.0-10.0.255.255", 65536, true, "10.0.255.255"},
      {"10.0.0.0-10.1.0.0", 65537, false, "10.1.0.0"},
  };
  for (const auto& c : cases) {
    const RangeParse r = ParseRange(c.text);
    ASSERT_TRUE(r.range) << c.text << ": " << r.error;
    EXPECT_EQ(r.range->size(), c.size) << c.text;
    EXPECT_EQ(Ipv4Text(r.range->last), c.last) << c.text;
    std::string error;
    const auto hosts = ExpandRanges({*r.range}, &error);
    EXPECT_EQ(hosts.has_value(), c.expands) << c.text;
    if (hosts) {
      EXPECT_EQ(hosts->size(), c.size) << c.text;
      // The last host is checked as well as the count, since a wrapped or shortened list could
      // still end on the wrong address.
      EXPECT_EQ(Ipv4Text(hosts->back()), c.last) << c.text;
    } else {
      EXPECT_NE(error.find("too large"), std::string::npos) << c.text;
    }
  }
  // Prefixes just outside 0 to 32 come back empty when they are passed as numbers, as "/33" does
  // when it is given as text.
  EXPECT_FALSE(SubnetRange(Ip("10.0.0.1"), -1));
  EXPECT_FALSE(SubnetRange(Ip("10.0.0.1"), 33));
}

TEST(TargetRange, AdapterSubnetUsesItsRealPrefix) {
  const auto r = SubnetRange(Ip("172.16.5.9"), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ipv4Text(r->first), "172.16.0.1");
  EXPECT_EQ(Ipv4Text(r->last), "172.16.15.254");
  EXPECT_TRUE(IsLoopback(Ip("127.0.6.1")));
  EXPECT_FALSE(IsLoopback(Ip("128.0.0.1")));
}

// Lets a table row build its input inside an initializer. The callback starts from a default
// ChangeText, so a setting it does not touch stays unset, which differs from a setting given as an
// empty string. The callback runs before the return, so capturing a local by reference is fine.
ChangeText Only(std::function<void(ChangeText&)> fill) {
  ChangeText t;
  fill(t);
  return t;
}

TEST(ChangeSet, RefusesWhatTheEditorsRefuseAndTheMendedCases) {
  struct Case {
    const char* name;
    ChangeText text;
    const char* error_part;
  };
  const std::string s32(32, 's');
  const Case cases[] = {
      {"location 32 bytes", Only([](ChangeText& t) { t.location = std::string(32, 'x'); }),
       "--location"},
      {"empty location", Only([](ChangeText& t) { t.location = ""; }), "--location"},
      // 16 characters, 32 bytes in UTF-8, 16 in Windows-1252: accepted below; 32 umlauts are not.
      {"location 32 bytes cp1252", Only([](ChangeText& t) {
         // The optional must hold a string before the loop can append through it.
         t.location = "";
         // Each round adds one character of two UTF-8 bytes. The result is 64 bytes as typed but
         // 32 after conversion, so the length that counts is the converted one.
         for (int i = 0; i < 32; ++i) *t.location += "\xC3\xA4";
       }),
       "--location"},
      {"character outside the code page", Only([](ChangeText& t) { t.location = "\xE4\xB8\xAD"; }),
       "Windows-1252"},
      {"ap ssid 32", Only([&](ChangeText& t) { t.ap_ssid = s32; }), "--ap-ssid"},
      {"ap key 7", Only([](ChangeText& t) { t.ap_key = "1234567"; }), "access-point key"},
      {"ap key 15", Only([](ChangeText& t) { t.ap_key = std::string(15, 'k'); }),
       "access-point key"},
      {"wep key 7", Only([](ChangeText& t) {
         // The key is judged against the type chosen here: 7 characters are refused for "wep",
         // while the conversion test below has 14 accepted.
         t.sta_key_type = "wep";
         t.sta_key = "1234567";
       }),
       "station key"},
      {"station key with open type", Only([](ChangeText& t) {
         t.sta_key_type = "open";
         t.sta_key = "12345678";
       }),
       "open"},
      {"key type word", Only([](ChangeText& t) { t.sta_key_type = "wpa2"; }), "--sta-key-type"},
      {"mode word", Only([](ChangeText& t) { t.mode = "client"; }), "--mode"},
      {"static group above 255",
       Only([](ChangeText& t) { t.static_address = "192.168.1.256/255.255.255.0/192.168.1.1"; }),
       "--static"},
      {"static two parts",
       Only([](ChangeText& t) { t.static_address = "192.168.1.5/255.255.255.0"; }), "--static"},
      {"static space",
       Only([](ChangeText& t) { t.static_address = "192.168.1.5 /255.0.0.0/1.1.1.1"; }),
       "--static"},
      {"modbus 80", Only([](ChangeText& t) { t.modbus_port = "80"; }), "Port already used!"},
      {"modbus device port", Only([](ChangeText& t) { t.modbus_port = "13577"; }),
       "Port already used!"},
      {"modbus 65536", Only([](ChangeText& t) { t.modbus_port = "65536"; }), "0 to 65535"},
      {"modbus -1", Only([](ChangeText& t) { t.modbus_port = "-1"; }), "0 to 65535"},
      {"modbus word", Only([](ChangeText& t) { t.modbus_port = "502a"; }),
       "is not a valid integer value"},
      {"web key 6", Only([](ChangeText& t) { t.web_key = "123456"; }), "web key"},
      {"web key empty", Only([](ChangeText& t) { t.web_key = ""; }), "web key"},
      {"nothing", ChangeText{}, "nothing to change"},
  };
  for (const auto& c : cases) {
    // Only the first error is compared, so a new case should break a single rule, or the message
    // of another rule may come first.
    const ChangeParse r = ValidateChanges(c.text);
    EXPECT_FALSE(r.changes) << c.name;
    ASSERT_FALSE(r.errors.empty()) << c.name;
    EXPECT_NE(r.errors.front().find(c.error_part), std::string::npos)
        << c.name << ": " << r.errors.front();
  }
}

TEST(ChangeSet, ErrorsNeverRepeatASecret) {
  ChangeText t;
  // All three keys are malformed on purpose, so that each one produces its own message.
  t.ap_key = "short1";
  t.sta_key = "toolongsecretkey99";
  t.web_key = "webkey";
  const ChangeParse r = ValidateChanges(t);
  // Three errors prove that validation carries on after the first one. If it stopped early, the
  // loop below would pass without having seen the messages for the other keys.
  ASSERT_EQ(r.errors.size(), 3u);
  for (const auto& e : r.errors) {
    for (const char* secret : {"short1", "toolongsecretkey99", "webkey"}) {
      EXPECT_EQ(e.find(secret), std::string::npos) << e;
    }
  }
}

TEST(ChangeSet, ConvertsAcceptedValuesToDeviceBytes) {
  ChangeText t;
  t.location = std::string(15, 'x') + "\xC3\xA4";  // 16 bytes after conversion
  t.ap_key = "12345678";
  t.sta_key_type = "wep";
  t.sta_key = std::string(14, 'w');
  t.mode = "ap";
  t.static_address = "010.000.001.009/255.255.255.0/10.0.1.1";
  t.modbus_port = "502";
  t.web_key = "12345";
  const ChangeParse r = ValidateChanges(t);
  ASSERT_TRUE(r.changes) << (r.errors.empty() ? "" : r.errors.front());
  const ChangeSet& c = *r.changes;
  // The two UTF-8 bytes C3 A4 become the single Windows-1252 byte E4, so 17 bytes of input are
  // stored as 16.
  EXPECT_EQ(*c.location, std::string(15, 'x') + "\xE4");
  // The text gave no access-point key type; setting the key alone is enough to fill in type 2. The
  // station type and the mode come from their words: "wep" gives 1 and "ap" gives 2.
  EXPECT_EQ(*c.ap_key_type, 2);
  EXPECT_EQ(*c.sta_key_type, 1);
  EXPECT_EQ(*c.wifi_mode, 2);
  // Decimal, not octal: "010" is ten.
  EXPECT_EQ(c.static_address->address, (std::array<uint8_t, 4>{10, 0, 1, 9}));
  EXPECT_EQ(*c.modbus_port, 502);
  // The description for the confirmation names the settings but holds no key.
  for (const auto& line : DescribeChanges(c)) {
    // The searches cover the access-point key, a fragment of the station key and the web key. The
    // fragment also catches a key that is printed shortened, and "12345" would match the start of
    // the access-point key too.
    EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
    EXPECT_EQ(line.find("wwww"), std::string::npos) << line;
    EXPECT_EQ(line.find("12345"), std::string::npos) << line;
  }
}

TEST(ChangeCsv, ReadsRowsMatchedByAddressOrMac) {
  // One table mixes CRLF and LF line ends, a blank line, a quoted comma and doubled quotes. The
  // first row is keyed by address only and the second by MAC only.
  const std::string csv =
      "address,mac,location,modbus_port,static,ap_key_file,reboot\r\n"
      "127.0.6.1,,\"Hall, \"\"A\"\"\",1502,,,\r\n"
      "\n"
      ",02:5e:91:c3:60:02,Dock,,off,keys/ap.txt,yes\n";
  std::vector<std::string> errors;
  const auto rows = ParseChangeRows(csv, &errors);
  ASSERT_TRUE(rows) << errors.front();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Ipv4Text(*(*rows)[0].address), "127.0.6.1");
  EXPECT_EQ(*(*rows)[0].text.location, "Hall, \"A\"");
  EXPECT_EQ(*(*rows)[0].text.modbus_port, "1502");
  // An empty cell leaves the field unset instead of failing to parse as a MAC.
  EXPECT_FALSE((*rows)[0].mac);
  EXPECT_EQ(MacText(*(*rows)[1].mac), "02:5E:91:C3:60:02");
  // The word "off" in the static column becomes a flag of its own, so turning the static address
  // off differs from leaving the cell empty.
  EXPECT_TRUE((*rows)[1].text.no_static);
  // The row carries the path of the key file, not a key.
  EXPECT_EQ(*(*rows)[1].ap_key_file, "keys/ap.txt");
  EXPECT_TRUE((*rows)[1].text.reboot);
  // Blank lines are skipped as rows but still counted: header 1, first row 2, blank 3, second row
  // 4. Messages can then point at the line an editor shows.
  EXPECT_EQ((*rows)[1].line, 4u);
}

TEST(ChangeCsv, RefusesKeysInTheTableAndUnknownColumns) {
  struct Case {
    const char* csv;
    const char* error_part;
  };
  const Case cases[] = {
      {"address,ap_key\n127.0.6.1,secret12\n", "ap_key_file"},
      {"address,colour\n127.0.6.1,red\n", "unknown column"},
      {"location\nHall\n", "address or a mac"},
      {"address,location\n127.0.6.1\n", "line 2"},
      {"address,location\n127.0.6.300,x\n", "invalid address"},
      {"address,location\n127.0.6.1,\"open\n", "not closed"},
      {"address,location,online,Location\n127.0.6.1,a,true,b\n",
       "column \"location\" is named twice"},
      {"address,address\n127.0.6.1,127.0.6.2\n", "column \"address\" is named twice"},
      {"address,online,colour\n127.0.6.1,true,red\n", "unknown column \"colour\""},
      {"address,static_ip_enabled\n127.0.6.1,maybe\n", "static_ip_enabled must be"},
      {"address,ap_key_type\n127.0.6.1,wep\n", "ap_key_type must be open or wpa"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    EXPECT_FALSE(ParseChangeRows(c.csv, &errors)) << c.csv;
    ASSERT_FALSE(errors.empty()) << c.csv;
    EXPECT_NE(errors.front().find(c.error_part), std::string::npos) << errors.front();
    EXPECT_EQ(errors.front().find("secret12"), std::string::npos);
  }
}

TEST(ChangeCsv, TakesTheBooleansAndWordsSpreadsheetsAndUsersWrite) {
  struct Case {
    const char* cell;
    std::optional<bool> value;
  };
  const Case bools[] = {
      {"TRUE", true},  {"true", true},      {"True", true},      {"1", true},       {"yes", true},
      {"YES", true},   {"FALSE", false},    {"false", false},    {"0", false},      {"no", false},
      {" No ", false}, {"y", std::nullopt}, {"2", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : bools) EXPECT_EQ(ParseTableBool(c.cell), c.value) << c.cell;

  struct Word {
    const char* cell;
    std::optional<std::string> key_type;
    std::optional<std::string> mode;
  };
  const Word words[] = {
      {"wpa2", "wpa", std::nullopt},          {"WPA", "wpa", std::nullopt},
      {"WPA/WPA2", "wpa", std::nullopt},      {"WEP", "wep", std::nullopt},
      {"Open", "open", std::nullopt},         {"AP", std::nullopt, "ap"},
      {"Access Point", std::nullopt, "ap"},   {"STA", std::nullopt, "station"},
      {"Station", std::nullopt, "station"},   {"wpa3", std::nullopt, std::nullopt},
      {"client", std::nullopt, std::nullopt},
  };
  for (const auto& w : words) {
    EXPECT_EQ(KeyTypeWord(w.cell), w.key_type) << w.cell;
    EXPECT_EQ(WifiModeWord(w.cell), w.mode) << w.cell;
  }

  const std::string csv =
      "address,wifi_mode,sta_key_type,ap_key_type,static_ip_enabled,static_ip,static_mask,"
      "static_gateway,reboot,online,last_seen,busy\n"
      "127.0.6.1,AP,WPA2,WPA,TRUE,10.0.0.5,255.255.255.0,10.0.0.1,FALSE,TRUE,x,FALSE\n"
      "127.0.6.2,STA,wep,Open,FALSE,0.0.0.0,0.0.0.0,0.0.0.0,TRUE,FALSE,,\n";
  std::vector<std::string> errors;
  const auto rows = ParseChangeRows(csv, &errors);
  ASSERT_TRUE(rows) << errors.front();
  const auto first = ValidateChanges((*rows)[0].text);
  ASSERT_TRUE(first.changes) << first.errors.front();
  EXPECT_EQ(first.changes->wifi_mode, kWifiModeAccessPoint);
  EXPECT_EQ(first.changes->sta_key_type, kKeyTypeWpa);
  EXPECT_EQ(first.changes->ap_key_type, kKeyTypeWpa);  // with the key the device has
  EXPECT_FALSE(first.changes->ap_key);
  EXPECT_TRUE(first.changes->static_address);
  EXPECT_FALSE(first.changes->reboot);
  const auto second = ValidateChanges((*rows)[1].text);
  ASSERT_TRUE(second.changes) << second.errors.front();
  EXPECT_EQ(second.changes->wifi_mode, kWifiModeStation);
  EXPECT_EQ(second.changes->sta_key_type, kKeyTypeWep);
  EXPECT_EQ(second.changes->ap_key_type, kKeyTypeOpen);
  EXPECT_TRUE(second.changes->delete_static);
  EXPECT_TRUE(second.changes->reboot);
}

TEST(ChangeCsv, ReadsTheTableLibreOfficeSavedFromInfo) {
  std::ifstream in(std::string(KVR_TEST_DATA) + "/libreoffice-info.csv", std::ios::binary);
  const std::string csv(std::istreambuf_iterator<char>(in), {});
  ASSERT_NE(csv.find("TRUE"), std::string::npos);  // the spreadsheet's booleans
  std::vector<std::string> errors;
  const auto rows = ParseChangeRows(csv, &errors);
  ASSERT_TRUE(rows) << errors.front();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*(*rows)[0].text.location, "Hall A, north");
  EXPECT_EQ(*(*rows)[0].text.static_address, "10.0.0.5/255.255.255.0/10.0.0.1");
  EXPECT_EQ(*(*rows)[1].text.location, "-3 dock");  // the formula guard taken back
  EXPECT_TRUE((*rows)[1].text.no_static);
  EXPECT_TRUE((*rows)[1].text.ap_wpa);
  EXPECT_EQ(*(*rows)[1].text.mode, "ap");
  EXPECT_FALSE((*rows)[2].text.location);
  for (const auto& row : *rows) {
    const auto parsed = ValidateChanges(row.text);
    EXPECT_TRUE(parsed.changes) << (parsed.errors.empty() ? "" : parsed.errors.front());
  }
}

TEST(ChangeSet, ControlCharactersAreRefusedInLocationsAndSsids) {
  for (const std::string& bad : {std::string("Hall\0A", 6), std::string("Hall\tA"),
                                std::string("Hall\x7F"), std::string("\x1B[31m")}) {
    ChangeText location;
    location.location = bad;
    ChangeText ap;
    ap.ap_ssid = bad;
    ChangeText sta;
    sta.sta_ssid = bad;
    for (const ChangeText& t : {location, ap, sta}) {
      const ChangeParse p = ValidateChanges(t);
      EXPECT_FALSE(p.changes);
      ASSERT_EQ(p.errors.size(), 1u);
      EXPECT_NE(p.errors[0].find("control character"), std::string::npos) << p.errors[0];
    }
  }
  ChangeText fine;
  fine.location = "Hall A \xC3\xBC";  // text beyond ASCII is fine
  EXPECT_TRUE(ValidateChanges(fine).changes);
}

}  // namespace
}  // namespace kvr::fleet
