// The simulator's own rules without sockets: which device paths may touch the disk, how long a
// request is, the link record's bytes and the settings read back from flash files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "sim/flash_store_win.h"
#endif

#include "protocol/config_files.h"
#include "protocol/link_reply.h"
#include "sim/flash_store.h"
#include "sim/sim_command_line.h"
#include "sim/sim_device.h"
#include "sim/sim_settings.h"
#include "tests/sim/flash_dir_fixture.h"

namespace kvr::sim {
namespace {

// Splits device paths as they arrive over the network into the parts that may name a file on disk.
// A leading slash is optional, but doubled or trailing slashes, "." and ".." parts, backslashes,
// colons, spaces and NUL bytes are refused, as is the journal's own name in either case. Refusal
// is an empty optional, not an empty list.
TEST(SimFlashTest, DevicePathsStayInsideTheFlashDirectory) {
  struct Case {
    // A view rather than a C string, so that the case with a NUL inside keeps its ten characters.
    // Built from the bare literal, it would end after "/local/a" and pass as a good path.
    std::string_view path;
    std::vector<std::string> parts;   // empty: refused
    // For these cases `parts` still holds the split expected on other systems.
    bool refused_on_windows = false;  // a name Windows takes for something else
  };
  // The pairs that look alike mark the borders: "COM10" is an ordinary name while "com1" is a
  // device, even as a folder, and "/local/console.cfg" merely begins like "CON".
  const Case cases[] = {
      {"/local/ap_ssid.cfg", {"local", "ap_ssid.cfg"}},
      {"mcuimg.bin", {"mcuimg.bin"}},
      {"/sys/mcuimg.bin", {"sys", "mcuimg.bin"}},
      {"/local/sta_keyT.cfg", {"local", "sta_keyT.cfg"}},
      {"/local/console.cfg", {"local", "console.cfg"}},
      {"/local/COM10", {"local", "COM10"}},
      {"", {}},
      {"/", {}},
      {"/../etc/passwd", {}},
      {"/local/../../x", {}},
      {"..", {}},
      {"/local/./x", {}},
      {"//local/x", {}},
      {"/local/", {}},
      {"/local\\..\\x", {}},
      {std::string_view("/local/a\0b", 10), {}},
      {"/journal.log", {}},
      {"/JOURNAL.LOG", {}},
      {"/local/a b", {}},
      {"C:/x", {}},
      {"/local/x:stream", {}},
      {"\\\\server\\share\\x", {}},
      {"/local/x.cfg$DATA", {}},
      {"/local/CON", {"local", "CON"}, true},
      {"/local/nul.cfg", {"local", "nul.cfg"}, true},
      {"/com1/x", {"com1", "x"}, true},
      {"/local/Lpt9.txt.bak", {"local", "Lpt9.txt.bak"}, true},
      {"/local/aux", {"local", "aux"}, true},
      {"/local/x.", {"local", "x."}, true},
      {"/sys./mcuimg.bin", {"sys.", "mcuimg.bin"}, true},
  };
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  for (const Case& c : cases) {
    const auto parts = FlashStore::SplitDevicePath(c.path);
    // Refused everywhere, or refused here because this is a Windows build. Elsewhere the same case
    // goes to the other branch and must split normally.
    if (c.parts.empty() || (c.refused_on_windows && kWindows)) {
      EXPECT_FALSE(parts.has_value()) << c.path;
    } else {
      // Compares the optional itself with the list: an unexpected refusal is unequal to a list, so
      // it fails here without being dereferenced.
      EXPECT_EQ(parts, c.parts) << c.path;
    }
  }
}

// The rule is tested on every platform, since it works on the text alone. Case is ignored and only
// the part before the first dot counts, less its trailing spaces, so "AUX.x.y" and "nul .txt" are
// reserved. COM and LPT need exactly one digit after them. Apart from devices, a name ending in a
// dot or space is reserved too, because Windows strips those and would open another file.
TEST(SimFlashTest, NamesWindowsTakesForDevicesOrChanges) {
  struct Case {
    std::string_view name;
    bool reserved;
  };
  const Case cases[] = {
      {"CON", true},     {"con", true},          {"Con.cfg", true},  {"PRN", true},
      {"AUX.x.y", true}, {"NUL", true},          {"nul .txt", true}, {"COM0", true},
      {"COM1", true},    {"com9.bin", true},     {"LPT1", true},     {"lpt5.cfg", true},
      {"CONIN$", true},  {"conout$.x", true},    {"CLOCK$", true},   {"x.", true},
      {"x ", true},      {"a..", true},          {"COM10", false},   {"COM", false},
      {"LPT", false},    {"COMA", false},        {"CONSOLE", false}, {"NULL", false},
      {"xCON", false},   {"ap_ssid.cfg", false}, {".hidden", false}, {"mcuimg.bin", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The quotes in the message make the empty name and trailing spaces visible.
    EXPECT_EQ(IsWindowsReservedName(c.name), c.reserved) << "\"" << c.name << "\"";
  }
}

// Works out from the bytes received so far how long the whole request will be. Each case holds the
// magic and a command, which is enough for an answer; the web key command also needs its length
// byte before the answer is final.
TEST(SimDeviceTest, RequestLengthsByCommand) {
  // Puts the four magic bytes before `tail`, so the command lands at index 4, which the messages
  // below rely on.
  auto frame = [](std::initializer_list<uint8_t> tail) {
    Bytes f(FrameMagic.size() + tail.size());
    std::copy(FrameMagic.begin(), FrameMagic.end(), f.begin());
    std::copy(tail.begin(), tail.end(), f.begin() + FrameMagic.size());
    return f;
  };
  struct Case {
    Bytes received;
    // `minimum` differs from `full` where a command also has a shorter form: the link request may
    // be 5 or 7 bytes, a file write header 40 or 60.
    size_t full;
    size_t minimum;
  };
  // The web key request grows with its own length byte: 4 magic, 1 command and 1 length make 6,
  // and a length of 3 makes it 9. An unknown command, 0x77, counts as complete at 5 bytes.
  const Case cases[] = {
      {frame({CMD_LINK}), 7, 5},           {frame({CMD_LOCATE}), 5, 5},
      {frame({CMD_VERIFY_IMAGE}), 9, 9},   {frame({CMD_SET_WEB_KEY}), 6, 6},
      {frame({CMD_SET_WEB_KEY, 3}), 9, 9}, {frame({CMD_WRITE_FILE}), 60, 40},
      {frame({CMD_WRITE_IMAGE}), 40, 40},  {frame({CMD_DELETE_FILE}), 40, 40},
      {frame({CMD_RESET_DEFAULT}), 6, 6},  {frame({0x77}), 5, 5},
  };
  for (const Case& c : cases) {
    const RequestLength need = ExpectedRequestLength(c.received);
    EXPECT_FALSE(need.bad_magic);
    EXPECT_EQ(need.full, c.full) << int{c.received[4]};
    EXPECT_EQ(need.minimum, c.minimum) << int{c.received[4]};
  }
  // The third byte already differs from the magic, so the frame is refused without waiting for the
  // fourth. Two matching bytes are no error yet.
  EXPECT_TRUE(ExpectedRequestLength(Bytes{0x5A, 0x35, 0x00}).bad_magic);
  EXPECT_FALSE(ExpectedRequestLength(Bytes{0x5A, 0x35}).bad_magic);  // too early to tell
}

// Pins the link record byte by byte, because its offsets are what the other side reads. Values
// left unset here are expected to come from the defaults of the identity and the settings.
TEST(SimSettingsTest, LinkRecordBytes) {
  SimIdentity id;
  id.model = 0xB3;
  id.address = {192, 168, 1, 16};
  id.mac = {0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10};
  id.firmware_major = 1;
  id.firmware_minor = 7;
  id.rssi_raw = RssiRaw(-60);
  SimSettings s;
  s.location = "Pump room";
  s.modbus_port = 502;
  s.static_ip_enabled = true;
  s.static_ip = {192, 168, 1, 50, 255, 255, 255, 0, 192, 168, 1, 1};
  const Bytes r = BuildLinkRecord(id, s, STATUS_ACK);
  ASSERT_EQ(r.size(), 196u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 17),
            (Bytes{0x5A, 0x35, 0x77, 0xA5, 0x21, 0x06, 0xB3, 0x10, 0x01, 0xA8, 0xC0, 0x02, 0x5E,
                   0x91, 0xC3, 0x6A, 0x10}));
  EXPECT_EQ(r[24], 1);
  EXPECT_EQ(r[25], 7);
  // The tail is 2 + 1 + 12 + 2 = 17 bytes, from 179 to the end at 196. Here numbers go high byte
  // first: port 502 is 01 F6, and -60 is FF C4 as a 16-bit two's complement value. Between them
  // stand the static address flag and its twelve bytes in written order, unlike the address at the
  // front.
  EXPECT_EQ(Bytes(r.begin() + 179, r.end()),
            (Bytes{0x01, 0xF6, 1, 192, 168, 1, 50, 255, 255, 255, 0, 192, 168, 1, 1, 0xFF, 0xC4}));
  // The explicit count of 10 takes in the zero after the nine letters, so the check also covers
  // the end of the text.
  EXPECT_EQ(std::string(r.begin() + 40, r.begin() + 50), std::string("Pump room\0", 10));
  EXPECT_EQ(std::string(r.begin() + 80, r.begin() + 86), "kVR-AP");
  EXPECT_EQ(std::string(r.begin() + 128, r.begin() + 135), "VexaHUB");
  EXPECT_EQ(r[112], 0);  // open access point
  EXPECT_EQ(r[160], 2);
  EXPECT_EQ(RssiRaw(0), 0);
}

// Follows the settings through a flash that is empty, written, seeded and emptied again. They are
// loaded afresh after each step, as a loaded `SimSettings` is a copy that later writes do not
// change.
TEST_F(SimFlashDirTest, SettingsFollowTheFiles) {
  FlashStore flash(dir_.string());
  ASSERT_TRUE(flash.Ok());
  EXPECT_EQ(LoadSettings(flash).ap_key_type, 0);
  // No key type is written for the access point: the presence of its key alone turns the type from
  // 0 to 2 below. The station's type has a file of its own.
  ASSERT_TRUE(flash.Write(kApKeyFile, EncodeTextFile("secret12")));
  ASSERT_TRUE(flash.Write(kModbusPortFile, EncodeModbusPortFile(8080)));
  ASSERT_TRUE(flash.Write(kStaKeyTypeFile, EncodeKeyTypeFile(kKeyTypeWep)));
  // The static address takes 12 bytes: address, mask and gateway, four each. A file of 11 leaves
  // it off rather than half filled.
  ASSERT_TRUE(flash.Write(kStaticIpFile, Bytes(11, 1)));  // one byte short: not in use
  SimSettings s = LoadSettings(flash);
  EXPECT_EQ(s.ap_key_type, 2);
  EXPECT_EQ(s.ap_key, "secret12");
  EXPECT_EQ(s.modbus_port, 8080);
  EXPECT_EQ(s.sta_key_type, 1);
  EXPECT_FALSE(s.static_ip_enabled);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "local" / "ap_key.cfg"));

  // A seed never replaces a file that is there.
  SeedSettings seed;
  // The port file already holds 8080, so this value must lose. The location has no file yet, so
  // "Hall" is written.
  seed.modbus_port = 1502;
  seed.location = "Hall";
  SeedFlash(flash, seed);
  s = LoadSettings(flash);
  EXPECT_EQ(s.modbus_port, 8080);
  EXPECT_EQ(s.location, "Hall");

  // With the files gone the defaults return, port 502 among them; neither the earlier writes nor
  // the seed may linger.
  flash.RemoveFilesIn(kConfigDir);
  s = LoadSettings(flash);
  EXPECT_EQ(s.ap_key_type, 0);
  EXPECT_EQ(s.modbus_port, 502);
  EXPECT_EQ(s.location, "");
  // Removing a file that is already gone reports false.
  EXPECT_FALSE(flash.Remove(kApKeyFile));
}

// A path comes from the network and ends up in the journal, so a line break in it could forge a
// journal line and an escape sequence could drive the terminal showing it. The test takes one such
// path through all three places that write a note: the upload's header, its end and a removal. It
// checks the notes only, not whether the file was stored.
TEST_F(SimFlashDirTest, JournalNotesShowPathsFromTheNetworkAsOneLineOfPlainText) {
  FlashStore flash(dir_.string());
  ASSERT_TRUE(flash.Ok());
  const SimOptions options;
  SimDevice device(options, flash);
  device.PowerOn();
  const std::string path = "/local/a\n\x1B[2J\\b";
  auto plain = [](const std::string& note) {
    return std::none_of(note.begin(), note.end(), [](char c) {
      // `char` may be signed, and a byte from 0x80 up would then be negative; the cast makes both
      // comparisons work on 0 to 255.
      const auto byte = static_cast<uint8_t>(c);
      return byte < 0x20 || byte > 0x7E;
    });
  };
  // The backslash is escaped too, as \x5C. Otherwise a path holding the four characters \x0A would
  // look the same as one holding a real line break.
  const std::string shown = "/local/a\\x0A\\x1B[2J\\x5Cb";
  const RequestOutcome header =
      device.HandleRequest(BuildFileHeader(CMD_WRITE_FILE, path, 1, 1, kConfigHeaderLength));
  EXPECT_NE(header.note.find(shown), std::string::npos) << header.note;
  EXPECT_TRUE(plain(header.note)) << header.note;
  // The header leaves an upload waiting, which has to be taken before it can be finished. The
  // assertion guards the dereference below.
  const auto upload = device.TakePendingUpload();
  ASSERT_TRUE(upload);
  const std::string raw = device.FinishUpload(*upload, Bytes{1});
  EXPECT_NE(raw.find(shown), std::string::npos) << raw;
  EXPECT_TRUE(plain(raw)) << raw;
  const RequestOutcome removal = device.HandleRequest(BuildDeleteFile(path));
  EXPECT_NE(removal.note.find(shown), std::string::npos) << removal.note;
  EXPECT_TRUE(plain(removal.note)) << removal.note;
}

// Someone with access to the flash folder plants hard links to a file outside it, at the name an
// upload is written aside under and at the journal. Neither may reach that file.
TEST_F(SimFlashDirTest, PlantedHardLinksNeverRedirectAWrite) {
  FlashStore flash(dir_.string());
  ASSERT_TRUE(flash.Ok());
  // A sibling of the flash directory, not a folder in it, so it needs its own cleanup. Being
  // beside it also keeps both on one volume in the usual case, which hard links require.
  const std::filesystem::path outside = dir_.string() + "-outside";
  std::filesystem::create_directories(outside);
  // Cleans up by destructor, so the folder goes even when an assertion leaves the test early.
  struct Removal {
    std::filesystem::path path;
    ~Removal() { std::filesystem::remove_all(path); }
  } removal{outside};
  // A hard link is a second name for the same file: opening `at` and writing in place would change
  // the victim. The stream is a temporary, closed at the end of its statement, so the text is on
  // disk before the link is made.
  auto plant = [&](const std::string& victim, const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(outside / victim) << "untouched";
    std::filesystem::create_hard_link(outside / victim, at);
  };
  // Binary, so line ends are compared as stored. A missing file reads as empty text, which would
  // also fail the "untouched" checks.
  auto text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  plant("part", dir_ / "local" / "x.cfg.part");
  plant("journal", dir_ / "journal.log");

  EXPECT_TRUE(flash.Write("/local/x.cfg", EncodeTextFile("flash data")));
  flash.AppendJournal("journal line");

  EXPECT_EQ(text(outside / "part"), "untouched");
  EXPECT_EQ(text(outside / "journal"), "untouched");
  EXPECT_EQ(text(dir_ / "local" / "x.cfg"), "flash data");
  // The new journal starts empty: the planted file's "untouched" is not carried over into it.
  EXPECT_EQ(text(dir_ / "journal.log"), "journal line\n");
  // The name written aside under is gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "local" / "x.cfg.part"));
  // The journal keeps growing in the flash folder, not in the planted file.
  flash.AppendJournal("second line");
  EXPECT_EQ(text(dir_ / "journal.log"), "journal line\nsecond line\n");
  EXPECT_EQ(text(outside / "journal"), "untouched");
}

// Someone with access to the flash folder replaces a folder of the device by a link to a folder
// outside, and files (one the device keeps, the journal) by links to files outside. Nothing
// reaches through a link: reads and writes below a linked folder fail, and a write or journal
// line at a linked file's name replaces the link.
TEST_F(SimFlashDirTest, PlantedSymbolicLinksAreNeverFollowed) {
  FlashStore flash(dir_.string());
  ASSERT_TRUE(flash.Ok());
  const std::filesystem::path outside = dir_.string() + "-outside";
  std::filesystem::create_directories(outside);
  struct Removal {
    std::filesystem::path path;
    ~Removal() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removal{outside};
  auto text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* name : {"victim", "image", "journal"})
    std::ofstream(outside / name) << "untouched";
  std::error_code ec;
  // This first link also finds out whether links can be made at all, which on Windows may need a
  // privilege. Once it works, a failure of the later ones is a real error, so those assert.
  std::filesystem::create_directory_symlink(outside, dir_ / "local", ec);
  if (ec) GTEST_SKIP() << "this system makes no symbolic links: " << ec.message();
  // "sys" is a real folder with a linked file in it, while "local" is itself the link. The two
  // cases have opposite outcomes for a write: replaced in "sys", refused below "local".
  std::filesystem::create_directories(dir_ / "sys");
  std::filesystem::create_symlink(outside / "image", dir_ / "sys" / "mcuimg.bin", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::filesystem::create_symlink(outside / "journal", dir_ / "journal.log", ec);
  ASSERT_FALSE(ec) << ec.message();

  // Followed through the link, this path would name the real file `victim` outside, so a false
  // result shows the link was refused rather than the file missing.
  EXPECT_FALSE(flash.Read("/local/victim"));
  EXPECT_FALSE(flash.Write("/local/victim", EncodeTextFile("changed")));
  EXPECT_FALSE(flash.Remove("/local/victim"));
  // Returns nothing to check here. Had it gone through the link, it would have deleted the files
  // outside, and the text checks below would read them as empty.
  flash.RemoveFilesIn("/local");
  EXPECT_FALSE(flash.Read("/sys/mcuimg.bin"));
  EXPECT_TRUE(flash.Write("/sys/mcuimg.bin", EncodeTextFile("image")));
  flash.AppendJournal("journal line");

  EXPECT_EQ(text(outside / "victim"), "untouched");
  EXPECT_EQ(text(outside / "image"), "untouched");
  EXPECT_EQ(text(outside / "journal"), "untouched");
  // `is_symlink` looks at the name itself without following it, so this shows that a plain file
  // took the link's place.
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "sys" / "mcuimg.bin"));
  EXPECT_EQ(text(dir_ / "sys" / "mcuimg.bin"), "image");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "journal.log"));
  EXPECT_EQ(text(dir_ / "journal.log"), "journal line\n");
}

#ifdef _WIN32
// The system allocates the text, so it is copied and then released with `LocalFree`. The "?" given
// on failure matches no real SID, so a comparison fails instead of missing an entry.
std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// The SID returned by the system points into `buffer`, so it is turned into text before the
// function ends. The token can be closed earlier, as the buffer no longer depends on it. Failure
// gives an empty string, which the caller must check.
std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  BYTE buffer[512] = {};
  DWORD size = 0;
  const bool got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  return got ? SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : std::wstring();
}

// Who the access list of `path` lets in, as the system reads it back: the SIDs of its allowed
// entries ("!" before those of denied ones).
std::set<std::wstring> LetIn(const std::filesystem::path& path) {
  DWORD need = 0;
  // The first call has no buffer and only asks for the size needed; the second one below fetches
  // the descriptor.
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
  std::unique_ptr<BYTE[]> descriptor(new BYTE[need > 0 ? need : 1]);
  std::set<std::wstring> sids;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (need == 0 ||
      !GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.get(), need, &need) ||
      !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
    // These markers are not SIDs, so a list that can't be read never equals an expected set.
    sids.insert(L"(unreadable)");
    return sids;
  }
  // No list, or a null one, lets everyone in. An empty list is the opposite, letting nobody in,
  // and comes back as an empty set.
  if (!present || dacl == nullptr) {
    sids.insert(L"(no list: everyone)");
    return sids;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      // `SidStart` is the first word of a SID stored inside the entry, so its address serves as
      // the SID pointer.
      sids.insert(SidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      sids.insert(L"!" + SidText(&static_cast<ACCESS_DENIED_ACE*>(ace)->SidStart));
    } else {
      sids.insert(L"(other entry)");
    }
  }
  return sids;
}

// The journal holds what devices were sent: made for the user alone, and a journal found from
// before is given the same list. (Wine keeps no list as written: it turns it into the file's
// POSIX mode and reads back the user and SYSTEM from that, where an ordinary file also lets
// everyone read.)
TEST_F(SimFlashDirTest, TheJournalLetsOnlyItsOwnerIn) {
  const std::wstring user = UserSid();
  ASSERT_FALSE(user.empty());
  // "P" protects the list from entries inherited from the folder, and the single entry allows
  // ("A") full file access ("FA") to this user.
  EXPECT_EQ(OwnerOnlyFileSddl(), L"D:P(A;;FA;;;" + user + L")");
  // Either set passes: the user alone, or the user with SYSTEM (S-1-5-18), as Wine reads it back.
  const std::set<std::wstring> owner_only[] = {{user}, {user, L"S-1-5-18"}};
  for (const bool found_from_before : {false, true}) {
    SCOPED_TRACE(found_from_before ? "a journal from before" : "a new journal");
    std::error_code ec;
    // Each pass starts with an empty directory, so the second one doesn't find the journal of the
    // first.
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    const std::filesystem::path journal = dir_ / "journal.log";
    if (found_from_before) {
      std::ofstream(journal, std::ios::binary) << "old line\n";
      // An ordinary file: more than its owner may read it.
      const std::set<std::wstring> plain = LetIn(journal);
      // Were the ordinary file already private, the check after the append would prove nothing
      // about the change.
      ASSERT_TRUE(plain != owner_only[0] && plain != owner_only[1]);
    }
    {
      // The store lives only in this block, so it is destroyed before the list and the text are
      // read.
      FlashStore flash(dir_.string());
      ASSERT_TRUE(flash.Ok());
      flash.AppendJournal("journal line");
    }
    const std::set<std::wstring> sids = LetIn(journal);
    std::string shown;
    for (const std::wstring& sid : sids) shown += std::filesystem::path(sid).string() + " ";
    EXPECT_TRUE(sids == owner_only[0] || sids == owner_only[1]) << shown;
    std::ifstream in(journal, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // A journal from before keeps its lines: only its access list changes, and the new line goes
    // after them.
    EXPECT_EQ(text, found_from_before ? "old line\njournal line\n" : "journal line\n");
  }
}
#endif

// One value of each kind goes from its typed text to what the device uses. A false result from
// `ApplyCommandLine` means success; otherwise it holds the error.
TEST(SimCommandLineTest, TypedValuesBecomeTheDeviceOptions) {
  SimOptions options;
  // The address is checked along with the typed values, so it has to be a valid one.
  options.address = "127.0.0.9";
  SimCommandLine typed;
  typed.model = "0xB3";
  typed.mac = "02:5e:91:c3:6a:10";
  // Two whole numbers around a dot, not a decimal fraction: the minor version is 10, not 1.
  typed.firmware = "2.10";
  typed.location = "Caf\xC3\xA9 \xE2\x82\xAC";  // "Café €" in UTF-8
  typed.sta_key_type = 1;
  typed.modbus_port = 1502;
  typed.static_ip = "192.168.1.50,255.255.255.0,192.168.1.1";
  ASSERT_FALSE(ApplyCommandLine(typed, &options));
  EXPECT_EQ(options.model, 0xB3);
  EXPECT_EQ(options.mac, (std::array<uint8_t, 6>{0x02, 0x5E, 0x91, 0xC3, 0x6A, 0x10}));
  EXPECT_EQ(options.firmware_major, 2);
  EXPECT_EQ(options.firmware_minor, 10);
  EXPECT_EQ(options.seed.location, std::string("Caf\xE9 \x80"));  // Windows-1252 bytes
  // An option that wasn't typed stays unset in the seed, which is different from an empty name.
  EXPECT_FALSE(options.seed.ap_ssid);
  EXPECT_EQ(options.seed.sta_key_type, 1);
  EXPECT_EQ(options.seed.modbus_port, 1502);
  EXPECT_EQ(options.seed.static_ip,
            (std::array<uint8_t, 12>{192, 168, 1, 50, 255, 255, 255, 0, 192, 168, 1, 1}));
}

TEST(SimCommandLineTest, TheFirstBadValueIsNamed) {
  struct Case {
    // Takes both objects, because the two addresses sit in the options and the other values in the
    // typed text. The lambdas capture nothing, so they convert to a plain function pointer.
    void (*change)(SimCommandLine&, SimOptions&);
    std::string option;
    std::string message;
  };
  // Cases sit just past a limit or break the form: 0x1FF is 511, above a byte, and 1.256 has a
  // minor version one too high. The check mark is good UTF-8 but has no place in Windows-1252. An
  // empty mask between two commas is refused like a missing gateway.
  const Case cases[] = {
      {[](SimCommandLine& t, SimOptions&) { t.model = "0x1FF"; }, "--model", "not a byte: 0x1FF"},
      {[](SimCommandLine& t, SimOptions&) { t.model = "12z"; }, "--model", "not a byte: 12z"},
      {[](SimCommandLine& t, SimOptions&) { t.mac = "02:5e:91"; }, "--mac",
       "not a MAC address: 02:5e:91"},
      {[](SimCommandLine& t, SimOptions&) { t.firmware = "17"; }, "--firmware",
       "not MAJOR.MINOR: 17"},
      {[](SimCommandLine& t, SimOptions&) { t.firmware = "1.256"; }, "--firmware",
       "not MAJOR.MINOR: 1.256"},
      {[](SimCommandLine&, SimOptions& o) { o.address = "host"; }, "--address",
       "not an IPv4 address: host"},
      {[](SimCommandLine&, SimOptions& o) { o.reported_address = "1.2.3"; }, "--reported-address",
       "not an IPv4 address"},
      {[](SimCommandLine& t, SimOptions&) { t.sta_ssid = "\xE2\x9C\x93"; }, "--sta-ssid",
       "holds a character outside Windows-1252"},
      {[](SimCommandLine& t, SimOptions&) { t.static_ip = "1.2.3.4,255.0.0.0"; }, "--static-ip",
       "not IP,MASK,GATEWAY"},
      {[](SimCommandLine& t, SimOptions&) { t.static_ip = "1.2.3.4,,5.6.7.8"; }, "--static-ip",
       "not IP,MASK,GATEWAY"},
      // Two bad values: the one listed first is named.
      {[](SimCommandLine& t, SimOptions&) { t.mac = "x", t.model = "y"; }, "--model",
       "not a byte: y"},
  };
  for (const Case& c : cases) {
    // Fresh objects for each case, valid until `change` spoils them, so no earlier bad value can
    // be the one reported.
    SimOptions options;
    options.address = "127.0.0.9";
    SimCommandLine typed;
    c.change(typed, options);
    const auto error = ApplyCommandLine(typed, &options);
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->option, c.option);
    EXPECT_EQ(error->message, c.message);
  }
  // The leading zero makes it octal: 2 * 64 + 6 * 8 = 176, which is 0xB0.
  EXPECT_EQ(ParseByteText("0260"), 0xB0);  // C notation: octal too
  EXPECT_EQ(ParseByteText("255"), 255);
  EXPECT_FALSE(ParseByteText(""));
  EXPECT_FALSE(ParseByteText("-1"));
}

}  // namespace
}  // namespace kvr::sim
