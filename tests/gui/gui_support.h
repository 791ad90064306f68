#pragma once
// What the window tests share: one QApplication set up like the program's, and inert or
// recording stand-ins for the outside world.

#include <QApplication>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "runtime/toolkit.h"
#include "shell/application.h"
#include "shell/shell_init.h"
#include "tests/support/scripted_dialogs.h"

namespace kvr::gui_test {

inline void EnsureApp() {
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so all three
  // must be static.
  static int argc = 1;
  static char name[] = "gui_test";
  static char* argv[] = {name, nullptr};
  // The initializer runs on the first call only. The object is never deleted, so it outlives each
  // test's windows.
  static ShellApplication* app = [] {
    auto* a = new ShellApplication(argc, argv);
    InitShell();
    return a;
  }();
  (void)app;
}

class FakeAdapters : public AdapterSource {
 public:
  // The list is copied out on each call, so a test can edit it between two enumerations. An empty
  // list still counts as success.
  std::optional<std::vector<RawAdapter>> Enumerate(std::string*) override { return list; }
  std::vector<RawAdapter> list;
};

inline RawAdapter Adapter(std::string friendly, std::string address, uint8_t type) {
  RawAdapter a;
  // Built before friendly is moved from below: "lab" gives the name "if-lab" and the description
  // "lab adapter".
  a.name = "if-" + friendly;
  a.address = std::move(address);
  a.friendly_name = std::move(friendly);
  a.description = a.friendly_name + " adapter";
  a.hardware_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  a.if_type = type;
  a.oper_status = kOperStatusUp;
  return a;
}

class FixedOs : public OsFactsSource {
 public:
  explicit FixedOs(OsFacts f) : facts(f) {}
  OsFacts Read() override { return facts; }
  OsFacts facts;
};

// Refuses every connection, recording where it was asked to go.
class RefusingTcp : public TcpClient {
 public:
  bool Connect(const std::string& host, uint16_t, int, std::string* error) override {
    // Recorded before the refusal, so a test sees each attempt, though not its port or time limit.
    hosts.push_back(host);
    if (error) *error = "Connection refused.";
    return false;
  }
  bool Write(const uint8_t*, size_t, std::string* error) override {
    if (error) *error = "not connected";
    return false;
  }
  bool InputBufferIsEmpty() override { return true; }
  void CheckForDataOnSource(int) override {}
  bool ReadAvailable(int, std::vector<uint8_t>*, std::string*) override { return false; }
  void ClearInput() override {}
  void Disconnect() override {}
  bool IsConnected() override { return false; }
  std::vector<std::string> hosts;
};

class SilentIcmp : public IcmpEcho {
 public:
  bool Ping(uint32_t, int, int) override { return false; }
  // One answer for each address asked, so callers may index the result by position.
  std::vector<bool> PingAll(const std::vector<uint32_t>& a, int, int, int, int) override {
    return std::vector<bool>(a.size(), false);
  }
  std::string Method() const override { return "none"; }
};

class SilentArp : public ArpResolver {
 public:
  MacBytes Resolve(uint32_t, uint32_t) override { return kMacNotFound; }
  std::vector<MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<MacBytes>(d.size(), kMacNotFound);
  }
};

class RecordingUrl : public UrlOpener {
 public:
  // Addresses and page files are kept apart, so a test can prove that an address was never handed
  // over directly.
  void Open(const std::string& url) override { opened.push_back(url); }
  void OpenPage(const std::string& path) override { pages.push_back(path); }
  std::vector<std::string> opened;
  std::vector<std::string> pages;
};

// A platform of stand-ins; the pointers stay valid while the Application owns the parts.
struct TestParts {
  FakeAdapters* adapters = nullptr;
  RefusingTcp* scanner_tcp = nullptr;
  RefusingTcp* setup_tcp = nullptr;
  RecordingUrl* url = nullptr;
  testing::ScriptedDialogs* scanner_dialogs = nullptr;
  testing::ScriptedDialogs* setup_dialogs = nullptr;
};

// With scripted_dialogs false, the Platform's dialogs stay unset and the dialog pointers in parts
// are left as they were.
inline Platform MakePlatform(std::vector<RawAdapter> adapters, OsFacts os, TestParts* parts,
                             bool scripted_dialogs = true) {
  EnsureApp();
  Platform p;
  p.loop = MakeEventLoop();
  auto scanner_tcp = std::make_unique<RefusingTcp>();
  auto setup_tcp = std::make_unique<RefusingTcp>();
  auto fake_adapters = std::make_unique<FakeAdapters>();
  fake_adapters->list = std::move(adapters);
  auto url = std::make_unique<RecordingUrl>();
  // The raw pointers are taken before the moves, which leave the local unique_ptrs null.
  parts->scanner_tcp = scanner_tcp.get();
  parts->setup_tcp = setup_tcp.get();
  parts->adapters = fake_adapters.get();
  parts->url = url.get();
  p.scanner_tcp = std::move(scanner_tcp);
  p.setup_tcp = std::move(setup_tcp);
  p.adapters = std::move(fake_adapters);
  p.url = std::move(url);
  p.icmp = std::make_unique<SilentIcmp>();
  p.arp = std::make_unique<SilentArp>();
  p.os = std::make_unique<FixedOs>(os);
  if (scripted_dialogs) {
    auto d3 = std::make_unique<testing::ScriptedDialogs>();
    auto d1 = std::make_unique<testing::ScriptedDialogs>();
    // Answering No by default stops an action at its question.
    d3->default_answer = Answer::kNo;
    d1->default_answer = Answer::kNo;
    parts->scanner_dialogs = d3.get();
    parts->setup_dialogs = d1.get();
    p.scanner_dialogs = std::move(d3);
    p.setup_dialogs = std::move(d1);
  }
  return p;
}

}  // namespace kvr::gui_test
