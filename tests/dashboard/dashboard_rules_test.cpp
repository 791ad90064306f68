// The dashboard's rules that need no network: listening address, Host and Origin checks, tokens,
// request bodies and the state file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "dashboard/engine.h"
#include "dashboard/requests.h"
#include "dashboard/security.h"
#include "dashboard/state_file.h"

namespace kvr::dashboard {
namespace {

using nlohmann::json;

// Calls the dashboard's parsing and checking functions directly and compares their values,
// refusals and messages, mostly through tables of accepted and refused input. The state file tests
// share a fixture that points the configuration variable at a temporary folder and puts the old
// value back afterwards. The engine test runs jobs through replaced ports, with an exchanger that
// refuses connections and a clock that stands still, and watches when the firmware image is let
// go.
TEST(Listen, AddressesAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8420", true, "127.0.0.1:8420"},
                                         {"127.0.0.1", true, "127.0.0.1:8420"},
                                         {":9000", true, "127.0.0.1:9000"},
                                         {"localhost:8421", true, "127.0.0.1:8421"},
                                         {"0.0.0.0:8420", true, "0.0.0.0:8420"},
                                         {"127.0.0.1:0", true, "127.0.0.1:0"},
                                         {"127.0.0.1:65536", false, ""},
                                         {"127.0.0.1:-1", false, ""},
                                         {"127.0.0.1:84x", false, ""},
                                         {"example.org:8420", false, ""},
                                         {"[::1]:8420", false, ""}}) {
    std::string error;
    const auto l = ParseListen(c.text, &error);
    EXPECT_EQ(l.has_value(), c.ok) << c.text;
    if (l) {
      EXPECT_EQ(l->Text(), c.shown) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  EXPECT_TRUE(ParseListen("127.0.0.5:1", nullptr)->loopback());
  EXPECT_FALSE(ParseListen("0.0.0.0:1", nullptr)->loopback());
  EXPECT_FALSE(ParseListen("192.168.1.4:1", nullptr)->loopback());
}

TEST(Host, OnlyTheServersOwnNames) {
  const ListenAddress loop = *ParseListen("127.0.0.1:8420", nullptr);
  const ListenAddress any = *ParseListen("0.0.0.0:8420", nullptr);
  const ListenAddress lan = *ParseListen("192.168.1.4:8420", nullptr);
  struct Case {
    const char* host;
    bool loop, any, lan;
  };
  for (const Case& c :
       std::vector<Case>{{"127.0.0.1:8420", true, true, false},
                         {"localhost:8420", true, false, false},
                         {"192.168.1.4:8420", false, true, true},
                         {"127.0.0.1:8421", false, false, false},
                         {"127.0.0.1", false, false, false},
                         {"evil.example:8420", false, false, false},  // a name rebound to 127.0.0.1
                         {"localhost.evil.example:8420", false, false, false},
                         {"", false, false, false},
                         {"127.0.0.1:8420:8420", false, false, false}}) {
    EXPECT_EQ(HostAllowed(c.host, loop), c.loop) << c.host;
    EXPECT_EQ(HostAllowed(c.host, any), c.any) << c.host;
    EXPECT_EQ(HostAllowed(c.host, lan), c.lan) << c.host;
  }
}

TEST(Origin, NoneOrOurOwn) {
  EXPECT_TRUE(OriginAllowed("", "127.0.0.1:8420"));
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8420", "127.0.0.1:8420"));
  EXPECT_FALSE(OriginAllowed("http://evil.example", "127.0.0.1:8420"));
  // Browsers send the text "null" for an opaque origin, such as a sandboxed frame. It must not be
  // treated like the missing header, which is allowed.
  EXPECT_FALSE(OriginAllowed("null", "127.0.0.1:8420"));
  EXPECT_FALSE(OriginAllowed("http://127.0.0.1:8421", "127.0.0.1:8420"));
  // The scheme is part of an origin, so the same address and port under https is still a foreign
  // one.
  EXPECT_FALSE(OriginAllowed("https://127.0.0.1:8420", "127.0.0.1:8420"));
}

TEST(Token, FreshLongAndComparedWhole) {
  // A repeated token would be stored once and leave the set with fewer than 50 entries.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = NewToken();
    // 64 lowercase hex digits carry 32 bytes.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  const std::string t = NewToken();
  EXPECT_TRUE(TokenMatches(t, t));
  // A token cut to 63 characters and one with a character added are both refused, so the length
  // counts as well as the common part.
  EXPECT_FALSE(TokenMatches(t.substr(0, 63), t));
  EXPECT_FALSE(TokenMatches(t + "0", t));
  // The two texts are equal, yet they must not match; otherwise a request without a token would
  // pass wherever the expected one is empty.
  EXPECT_FALSE(TokenMatches("", ""));
  std::string other = t;
  // The last digit is changed to one that surely differs: '0' becomes '1' and any other digit
  // becomes '0'. A comparison that stopped before the end would miss it.
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_FALSE(TokenMatches(other, t));
}

TEST(Token, FromHeaders) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("Basic abc"), std::nullopt);
  EXPECT_EQ(BearerToken(""), std::nullopt);
  EXPECT_EQ(CookieValue("a=1; kvr_token_8420=xyz; b=2", "kvr_token_8420"), "xyz");
  // Browsers do not keep cookies apart by port, so the port in the name is what separates two
  // dashboards on one host. The name must match whole, which is why the one with a leading x fails
  // as well.
  EXPECT_EQ(CookieValue("kvr_token_8421=xyz", "kvr_token_8420"), std::nullopt);
  EXPECT_EQ(CookieValue("xkvr_token_8420=xyz", "kvr_token_8420"), std::nullopt);
}

TEST(OpenUrl, OnlyPlainHttpAddresses) {
  EXPECT_TRUE(IsOpenableUrl("http://127.0.0.1:8420/?token=ab12"));
  EXPECT_TRUE(IsOpenableUrl("https://example.org/"));
  EXPECT_FALSE(IsOpenableUrl("file:///etc/passwd"));
  EXPECT_FALSE(IsOpenableUrl("javascript:alert(1)"));
  // Spaces and quotes are refused even after a valid http prefix, since they could end the address
  // early on a command line. A leading dash could be read there as an option.
  EXPECT_FALSE(IsOpenableUrl("http://a b"));
  EXPECT_FALSE(IsOpenableUrl("http://a\";rm -rf ~"));
  EXPECT_FALSE(IsOpenableUrl("-http://x"));
}

// json::parse throws on malformed text, so this helper suits only well-formed bodies. Broken JSON
// is tested through ParseObject, which takes the raw text.
json Body(const std::string& text) {
  return json::parse(text);
}

TEST(Requests, TargetsAreAddressesWithinTheLimit) {
  Refusal r;
  auto t = ParseTargets(Body(R"({"targets": ["127.0.0.2", "127.0.0.1", "127.0.0.2"]})"), &r);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<uint32_t>{0x7F000002, 0x7F000001}));

  auto many = [](size_t n) {
    json j;
    j["targets"] = json::array();
    for (size_t i = 0; i < n; ++i) {
      j["targets"].push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    return j;
  };
  EXPECT_TRUE(ParseTargets(many(kMaxTargets), &r));
  // The first count lies just over the limit and the second far beyond it. The expected message
  // spells the number out, so a change of kMaxTargets has to be made here too.
  for (size_t n : {kMaxTargets + 1, size_t{10000}}) {
    EXPECT_FALSE(ParseTargets(many(n), &r)) << n;
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.message.find("at most 4096"), std::string::npos) << r.message;
  }
  // The rows are a missing key, a text instead of a list, an empty list, a number as an entry, an
  // octet above 255, and a range, which ParseRanges would take but a target list does not.
  for (const char* bad :
       {R"({})", R"({"targets": "127.0.0.1"})", R"({"targets": []})", R"({"targets": [1]})",
        R"({"targets": ["127.0.0.256"]})", R"({"targets": ["10.0.0.0/24"]})"}) {
    EXPECT_FALSE(ParseTargets(Body(bad), &r)) << bad;
    EXPECT_EQ(r.status, 400) << bad;
  }
}

TEST(Requests, ObjectsWithKnownKeysOnly) {
  Refusal r;
  // ParseObject looks at the shape and the key names only. An empty target list passes here and is
  // refused later by ParseTargets.
  EXPECT_TRUE(ParseObject(R"({"targets": []})", {"targets"}, &r));
  EXPECT_FALSE(ParseObject(R"({"targets": [], "extra": 1})", {"targets"}, &r));
  EXPECT_NE(r.message.find("unknown key \"extra\""), std::string::npos);
  EXPECT_FALSE(ParseObject(R"({"targets": [)", {"targets"}, &r));
  EXPECT_EQ(r.message, "the body is not valid JSON");
  EXPECT_FALSE(ParseObject(R"([1, 2])", {"targets"}, &r));
  // The body is one byte over the limit and, being all spaces, not valid JSON either. Status 413
  // shows that the size is judged before the text is parsed.
  EXPECT_FALSE(ParseObject(std::string(kMaxJsonBody + 1, ' '), {"targets"}, &r));
  EXPECT_EQ(r.status, 413);
}

// The texts a refusal quotes from the request keep it one line of plain text.
TEST(Requests, ARefusalIsOneLineWhateverItQuotes) {
  struct Case {
    std::string body;
    std::vector<std::string> known;
  };
  // The escapes are decoded by the JSON parser into real control characters, which then sit in an
  // unknown key, in a target and in the name of a change: three texts that a refusal may quote.
  for (const Case& c : std::vector<Case>{
           {R"({"gh\nges": 1})", {"targets"}},
           {R"({"targets": ["a\r\nb"]})", {"targets"}},
           {R"({"changes": {"lo\u0000c\u007f": "x"}})", {"changes"}},
       }) {
    // A new Refusal for each case keeps a message from an earlier case from satisfying the checks.
    Refusal r;
    auto body = ParseObject(c.body, c.known, &r);
    // The first case already ends in ParseObject, because its key is unknown. The other two pass
    // there and are refused by the parser of their own content.
    if (body && body->contains("targets")) ParseTargets(*body, &r);
    if (body && body->contains("changes")) ParseChanges((*body)["changes"], false, &r);
    ASSERT_FALSE(r.message.empty()) << c.body;
    for (char ch : r.message) {
      // The cast matters where char is signed: a byte of a UTF-8 character would be negative there
      // and would wrongly count as below 0x20.
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
          << c.body << ": " << r.message;
    }
    // A question mark has to stand in the message, so a control character is replaced visibly and
    // not silently dropped.
    EXPECT_NE(r.message.find('?'), std::string::npos) << r.message;
  }
}

TEST(Requests, RangesAsKvrctlTakesThem) {
  Refusal r;
  auto ok = ParseRanges(Body(R"({"ranges": ["10.0.0.0/24", "10.0.1.5-9", "subnet"]})"), &r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 3u);
  // A /33 is no valid prefix. A /8 is well formed but refused all the same, and the state file
  // test below relies on that for a stored range.
  for (const char* bad : {R"({"ranges": []})", R"({"ranges": ["10.0.0.0/33"]})",
                          R"({"ranges": ["10.0.0.0/8"]})", R"({"ranges": [7]})"}) {
    EXPECT_FALSE(ParseRanges(Body(bad), &r)) << bad;
    EXPECT_EQ(r.status, 400);
  }
}

TEST(Requests, ChangesAreValidatedAsKvrctlSetValidatesThem) {
  Refusal r;
  auto c = ParseChanges(Body(R"({"location": "Hall B", "modbus_port": 1502,
                                 "static": "10.0.0.5/255.255.255.0/10.0.0.1"})"),
                        false, &r);
  ASSERT_TRUE(c) << r.message;
  EXPECT_EQ(c->location, "Hall B");
  EXPECT_EQ(c->modbus_port, 1502);
  ASSERT_TRUE(c->static_address);
  EXPECT_FALSE(c->reboot);

  c = ParseChanges(Body(R"({"sta_key_type": "wpa", "sta_key": "secret123", "reboot": true})"),
                   false, &r);
  ASSERT_TRUE(c) << r.message;
  EXPECT_EQ(c->sta_key, "secret123");
  EXPECT_TRUE(c->reboot);

  // "open" is stored as key type 0, and "off" sets delete_static instead of giving an address.
  c = ParseChanges(Body(R"({"ap_key_type": "open", "static": "off"})"), false, &r);
  ASSERT_TRUE(c) << r.message;
  EXPECT_EQ(c->ap_key_type, 0);
  EXPECT_TRUE(c->delete_static);

  struct Bad {
    const char* body;
    const char* says;
  };
  // Each row looks for a part of the message, so that the refusal is the one meant. Port 13577 is
  // within 0 to 65535 and still refused, with its own text; the long location has 34 bytes where
  // 31 are allowed; an empty object is an error and not a change without effect.
  for (const Bad& b : std::vector<Bad>{
           {R"({"location": ""})", "location: must be 1 to 31 bytes"},
           {R"({"location": "0123456789012345678901234567890123"})", "location"},
           {R"({"modbus_port": 70000})", "modbus_port: must be 0 to 65535"},
           {R"({"modbus_port": 13577})", "modbus_port: Port already used!"},
           {R"({"modbus_port": "12a"})", "modbus_port"},
           {R"({"modbus_port": true})", "modbus_port must be a text or a whole number"},
           {R"({"mode": "mesh"})", "mode: must be ap or station"},
           {R"({"static": "10.0.0.5"})", "static: expected IP/MASK/GATEWAY"},
           {R"({"ap_key_type": "wep"})", "ap_key_type must be open or wpa"},
           {R"({"colour": "red"})", "unknown key \"colour\""},
           {R"({"web_key_file": "/etc/shadow"})", "give the key as web_key"},
           {R"({"address": "127.0.0.1"})", "use \"targets\""},
           {R"({"reboot": "yes"})", "reboot must be true or false"},
           {R"({})", "nothing to change"},
       }) {
    EXPECT_FALSE(ParseChanges(Body(b.body), false, &r)) << b.body;
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.message.find(b.says), std::string::npos) << b.body << " -> " << r.message;
  }
}

TEST(Requests, ARefusedKeyIsNeverRepeated) {
  Refusal r;
  for (const char* key : {"ap_key", "sta_key", "web_key"}) {
    json changes;
    changes[key] = "tooLongSecret-0123456789";  // longer than any key may be
    // The station key goes with its type, as in the accepted request of the test above, so that
    // the refusal concerns the key itself.
    if (std::string(key) == "sta_key") changes["sta_key_type"] = "wpa";
    EXPECT_FALSE(ParseChanges(changes, false, &r)) << key;
    // Only the beginning of the key is searched for, so a message that quoted a shortened key
    // would fail too. The field's name must still appear, or the user could not tell which key was
    // refused.
    EXPECT_EQ(r.message.find("tooLongSecret"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find(key), std::string::npos) << r.message;
  }
}

// The state file's folder: XDG_CONFIG_HOME on Linux, APPDATA on Windows, pointed at a folder of
// the test's own (on Windows one whose name is not in any ANSI code page).
#ifdef _WIN32
constexpr const char* kConfigVariable = "APPDATA";
// The wide call is needed for the folder name used below, which a narrow one would have to squeeze
// through the ANSI code page.
void SetVariable(const char* name, const std::filesystem::path& value) {
  _wputenv_s(std::filesystem::path(name).wstring().c_str(), value.wstring().c_str());
}
// On Windows an empty value removes the variable.
void UnsetVariable(const char* name) {
  _wputenv_s(std::filesystem::path(name).wstring().c_str(), L"");
}
#else
constexpr const char* kConfigVariable = "XDG_CONFIG_HOME";
void SetVariable(const char* name, const std::filesystem::path& value) {
  ::setenv(name, value.c_str(), 1);
}
void UnsetVariable(const char* name) {
  ::unsetenv(name);
}
#endif

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // "kvr-state-Ωκ-" and a number.
    dir_ = std::filesystem::temp_directory_path() /
           (L"kvr-state-\u03A9\u03BA-" + std::to_wstring(std::random_device()()));
    // create_directory returns false for a folder that already exists, so a clash of the random
    // number fails the test instead of sharing old files.
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
#else
    // mkdtemp writes the final name over the six X characters, so it needs a writable buffer; dir
    // holds the real name afterwards.
    std::string dir = (std::filesystem::temp_directory_path() / "kvr-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
#endif
    const char* old = std::getenv(kConfigVariable);
    // The value is copied before SetVariable runs, because changing the environment may invalidate
    // the pointer from getenv.
    if (old) old_ = old;
    SetVariable(kConfigVariable, dir_);
  }
  void TearDown() override {
    if (old_) {
      SetVariable(kConfigVariable, *old_);
    } else {
      UnsetVariable(kConfigVariable);
    }
    // With an error code remove_all does not throw, so a file that cannot be deleted does not turn
    // into a failed test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  // Empty when the variable was not set, which differs from set to an empty text: TearDown then
  // removes the variable.
  std::optional<std::filesystem::path> old_;
};

TEST_F(StateFile, LivesInTheConfigurationDirectoryAndKeepsRanges) {
  const auto path = StateFilePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "kvr-ip-scanner" / "dashboard.json");
  // Nothing has been saved yet, and a missing file reads as an empty list. The save that follows
  // has to make the kvr-ip-scanner folder itself.
  EXPECT_TRUE(LoadRanges(*path).empty());
  ASSERT_TRUE(SaveRanges(*path, {"10.0.0.0/24", "subnet"}));
  EXPECT_EQ(LoadRanges(*path), (std::vector<std::string>{"10.0.0.0/24", "subnet"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "kvr-ip-scanner" / "dashboard.json"));
  // The next save replaces it whole.
  ASSERT_TRUE(SaveRanges(*path, {"subnet"}));
  EXPECT_EQ(LoadRanges(*path), (std::vector<std::string>{"subnet"}));

#ifdef _WIN32
  // Without APPDATA there is nowhere to keep it.
  UnsetVariable(kConfigVariable);
  EXPECT_FALSE(StateFilePath());
#else
  // A relative XDG_CONFIG_HOME does not count; ~/.config is used instead.
  SetVariable(kConfigVariable, "relative/dir");
  const auto fallback = StateFilePath();
  ASSERT_TRUE(fallback);
  // Only the end of the path is compared, since the home directory differs between machines.
  EXPECT_NE(fallback->string().find(".config/kvr-ip-scanner/dashboard.json"), std::string::npos);
#endif
}

TEST_F(StateFile, AnythingElseInTheFileIsIgnored) {
  const auto path = *StateFilePath();
  // A stream does not create folders. Without this line the bad texts would never be written, and
  // LoadRanges would return an empty list merely because the file is missing.
  std::filesystem::create_directories(path.parent_path());
  for (const char* text :
       {"not json", R"({"ranges": "10.0.0.0/24"})", R"({"ranges": ["10.0.0.0/8"]})", R"([1,2])"}) {
    // The temporary stream replaces the old content and closes at the end of the statement, so the
    // text is on file before LoadRanges reads it.
    std::ofstream(path) << text;
    EXPECT_TRUE(LoadRanges(path).empty()) << text;
  }
}

// Every connection is refused: a job fails at its link, at once.
class RefusingExchanger : public AsyncExchanger {
 public:
  std::vector<ExchangeResult> ExchangeMany(const std::vector<ExchangeRequest>& requests, int,
                                           const ExchangeTimeouts&,
                                           const ExchangeObserver&) override {
    // The answer has one entry for each request, all refused; the observer is not called.
    return std::vector<ExchangeResult>(
        requests.size(), ExchangeResult{ExchangeStatus::kRefused, {}, "connection refused"});
  }
};

// Pauses return at once, so retries cost no real time. A loop that waited for NowMs to advance
// would never end with this clock.
class StillClock : public PauseClock {
 public:
  int64_t NowMs() override { return 0; }
  void SleepMs(int) override {}
};

// Each ended job, a scan as well, hands the memory it took back once, after it let go of its image
// and plans.
TEST(Engine, EachEndedJobHandsItsMemoryBackAfterItLetGoOfItsImage) {
  // A weak pointer watches the image without keeping it alive; expired() turns true once the last
  // owner has let go.
  std::weak_ptr<const std::vector<uint8_t>> image_left;
  // Guards the vector below, which the engine's callback fills while the test polls it.
  std::mutex mutex;
  std::vector<bool> image_gone_at_release;
  DashboardPorts ports;
  ports.exchanger = [] { return std::make_unique<RefusingExchanger>(); };
  ports.clock = [] { return std::make_unique<StillClock>(); };
  ports.release_memory = [&] {
    std::lock_guard lock(mutex);
    image_gone_at_release.push_back(image_left.expired());
  };
  // The engine is declared after the mutex and the vector its callback uses, so it is destroyed
  // before them.
  Engine engine(ports, {});
  for (int run = 1; run <= 2; ++run) {
    std::optional<uint64_t> id;
    {
      // The test's own reference ends with this block, before the wait. If it lived longer, the
      // image would still be held at the release and the check would fail.
      auto image = std::make_shared<const std::vector<uint8_t>>(1 << 20, 0x5A);
      image_left = image;
      std::vector<fleet::Job> jobs;
      for (uint32_t a = 0x7F000601; a < 0x7F000605; ++a)
        jobs.push_back(fleet::MakeFirmwareJob(a, image));
      id = engine.StartJobs("firmware", std::move(jobs), 4, nullptr);
    }
    ASSERT_TRUE(id);
    // Waits up to about five seconds. The lock is dropped before each sleep so that the callback
    // can get in.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (image_gone_at_release.size() == static_cast<size_t>(run)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(image_gone_at_release.size(), static_cast<size_t>(run));
    EXPECT_TRUE(image_gone_at_release.back()) << "the image was still held";
    EXPECT_EQ((*engine.JobJson(*id))["state"], "failed");
  }
  // A scan has no image, yet it must release memory as well: two firmware runs and this scan make
  // three entries. It ends as done and not failed, although its connections are refused.
  const auto scan = engine.StartScan({"127.0.6.1-2"}, nullptr);
  ASSERT_TRUE(scan);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (image_gone_at_release.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(image_gone_at_release.size(), 3u);
  EXPECT_EQ((*engine.JobJson(*scan))["state"], "done");
}

}  // namespace
}  // namespace kvr::dashboard
