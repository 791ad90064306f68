// Renders both windows to PNG files for the documentation, on any Qt platform (offscreen too),
// with a fixed sample PC and a few sample rows so that every screenshot looks the same.
//
//   kvr-ip-scanner-screenshots DIR    ->  DIR/form3.png, DIR/form1.png

#include <QDir>
#include <QPixmap>
#include <iostream>

#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "runtime/toolkit.h"
#include "shell/application.h"
#include "shell/form1.h"
#include "shell/form3.h"
#include "shell/form_view_qt.h"
#include "shell/shell_init.h"

namespace {

// Builds the program's two windows on ports of its own and photographs them. The classes here
// stand in for the adapter list, the system facts, ping, ARP and the browser with fixed or empty
// answers, while the event loop and the TCP clients are the usual ones. main hands them all to the
// Application, writes sample texts over its windows through form views, and grabs each window
// last. No event loop is run in between, so nothing scans or replaces the texts.
class SampleAdapters : public kvr::AdapterSource {
 public:
  // The address is the one the setup page shows below as its local IP, so change both together.
  // The first hardware byte, 0x02, marks a locally administered address, which belongs to no
  // maker.
  std::optional<std::vector<kvr::RawAdapter>> Enumerate(std::string*) override {
    kvr::RawAdapter wifi;
    wifi.name = "wlan0";
    wifi.address = "192.168.1.20";
    wifi.description = "Wireless LAN adapter";
    wifi.friendly_name = "Wi-Fi";
    wifi.hardware_address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
    wifi.if_type = kvr::kIfTypeWifi;
    wifi.oper_status = kvr::kOperStatusUp;
    return std::vector<kvr::RawAdapter>{wifi};
  }
};

class SampleOs : public kvr::OsFactsSource {
 public:
  kvr::OsFacts Read() override { return {0, 0, 9}; }
};

// Nothing is sent while rendering.
class NoIcmp : public kvr::IcmpEcho {
 public:
  bool Ping(uint32_t, int, int) override { return false; }
  // One answer for each address asked, in a list of the same length: 16 addresses give 16 times
  // false, none give an empty list.
  std::vector<bool> PingAll(const std::vector<uint32_t>& a, int, int, int, int) override {
    return std::vector<bool>(a.size(), false);
  }
  std::string Method() const override { return "none"; }
};

class NoArp : public kvr::ArpResolver {
 public:
  kvr::MacBytes Resolve(uint32_t, uint32_t) override { return kvr::kMacNotFound; }
  std::vector<kvr::MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<kvr::MacBytes>(d.size(), kvr::kMacNotFound);
  }
};

class NoBrowser : public kvr::UrlOpener {
 public:
  void Open(const std::string&) override {}
  void OpenPage(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before the argument check because Qt takes its own options out of argc and argv:
  // "-platform offscreen DIR" leaves just DIR to be counted.
  kvr::ShellApplication app(argc, argv);
  kvr::InitShell();
  if (argc != 2) {
    std::cerr << "usage: kvr-ip-scanner-screenshots DIR\n";
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  // Makes missing parents too and accepts a directory that exists already; if it cannot be made,
  // the saves below fail and report it.
  QDir().mkpath(dir);

  kvr::Platform p;
  p.loop = kvr::MakeEventLoop();
  // Both clients are built on the loop, so the loop must exist first.
  p.scanner_tcp = kvr::MakeTcpClient(*p.loop);
  p.setup_tcp = kvr::MakeTcpClient(*p.loop);
  p.icmp = std::make_unique<NoIcmp>();
  p.arp = std::make_unique<NoArp>();
  p.adapters = std::make_unique<SampleAdapters>();
  p.os = std::make_unique<SampleOs>();
  p.url = std::make_unique<NoBrowser>();
  kvr::Application application(std::move(p));

  // The list as a scan of 192.168.1.1-16 might leave it.
  kvr::FormViewQt scanner(&application.ScannerWindow());
  struct Row {
    const char* address;
    const char* type;
    const char* location;
  };
  const Row rows[] = {{"192.168.1.31", "kVR-M410[4DI/3DO]", "Pump room"},
                      {"192.168.1.34", "kVR-M440[4DI/2AC SSR]", "Boiler"},
                      {"192.168.1.42", "HXN-720", "Rack 2"}};
  // The samples fill rows 1 to 3; row 0 stays as the application set it up.
  int row = 1;
  for (const Row& r : rows) {
    scanner.SetCell(kvr::form3::kDeviceGrid, 0, row, r.address);
    scanner.SetCell(kvr::form3::kDeviceGrid, 1, row, r.type);
    scanner.SetCell(kvr::form3::kDeviceGrid, 2, row, r.location);
    scanner.SetCell(kvr::form3::kDeviceGrid, 3, row, "Setup");
    ++row;
  }
  // Written by hand, not counted: keep the number in step with the rows above.
  scanner.SetText(kvr::form3::kDeviceCountLabel, "Get Device : 3");
  scanner.SetPanelText(kvr::form3::kStatusBar2, 0, "Scan Complete");

  // The setup page as its first activation leaves it.
  kvr::FormViewQt page(&application.SetupWindow());
  page.SetText(kvr::form1::kDeviceLabel, "");
  page.SetText(kvr::form1::kLocationLabel, "");
  page.SetPanelText(kvr::form1::kStatusBar1, 1, "IP: 192.168.1.31");
  page.SetPanelText(kvr::form1::kStatusBar2, 0, "Local IP: 192.168.1.20");

  bool ok = application.ScannerWindow().grab().save(dir + "/form3.png");
  // The save stands before "&& ok" so that the second picture is tried even when the first failed.
  ok = application.SetupWindow().grab().save(dir + "/form1.png") && ok;
  if (!ok) {
    std::cerr << "kvr-ip-scanner-screenshots: cannot write to " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
