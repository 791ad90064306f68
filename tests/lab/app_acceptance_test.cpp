// The desktop app against the lab: the real application (production ports: Qt sockets, Linux ICMP,
// neighbour table and adapters) on the offscreen platform, inside the lab's PC namespace, driven
// through its widgets as a user would. Each scenario runs in a child process of its own that
// `ip netns exec` puts into the PC namespace; the parent brings the lab up once and down at the
// end.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/model_table.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "setup_page/setup_session.h"
#include "shell/application.h"
#include "shell/form1.h"
#include "shell/form3.h"
#include "shell/shell_init.h"
#include "shell/widgets.h"
#include "tests/lab/lab_network.h"
#include "tests/lab/ui_script.h"

namespace kvr::lab {
namespace {

constexpr char kPrefix[] = "kvrlaba";
constexpr int kDevices = 4;
// All scenarios share one lab, and what a scenario writes to a device stays there. The viewed
// device is therefore one whose settings no scenario changes; the edited, updated and corrupting
// devices are kept apart from it, so the scenarios do not depend on their order.
constexpr int kViewedDevice = 1;
constexpr int kEditedDevice = 2;
constexpr int kUpdatedDevice = 3;
constexpr int kCorruptDevice = 4;  // its kvr-sim flips a byte of every image it receives
// RunsHere sets this in the environment of the child it starts; it is what tells the child from
// the parent.
constexpr char kInsideFlag[] = "KVR_LAB_INSIDE";
constexpr int kScenarioTimeoutMs = 180000;

// The setup page's presence watch: its first check comes one period after "Find me", a failed
// check is repeated after the shorter period; one neighbour resolution takes at most kResolveMs.
// The first check after a device went away still finds the neighbour entry that the kernel keeps
// from the last exchange (as any ARP cache would); the connection that confirms a found entry
// finds nobody within its bound, so a lost device shows at the first check.
constexpr int kWatchPeriodMs = kPresenceWatchMs;
constexpr int kRecheckPeriodMs = kPresenceRetryMs;
constexpr int kConfirmMs = kPresenceConfirmMs;
constexpr int kResolveMs = 3500;
// Added to the time limits of the presence scenario, on top of the periods and bounds above.
constexpr int kSlackMs = 1500;

constexpr int kImageBytes = 2 * 1024 * 1024;

// Only the presence of the variable counts, not its value.
bool InsidePcNamespace() {
  return std::getenv(kInsideFlag) != nullptr;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// What the lab left in a device's state directory, read from inside the PC namespace (the file
// system is shared).
std::string NodeFile(const std::string& node, const std::string& relative) {
  // LAB_STATE comes from RunsHere, so this works in the child. A file that does not exist reads as
  // an empty string, the same as an empty file.
  std::ifstream in(Env("LAB_STATE") + "/" + node + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::string FlashFile(int n, const std::string& relative) {
  return NodeFile(DeviceNode(n), "flash/" + relative);
}
// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}
// The log keeps the reboots of earlier scenarios as well, so callers compare a count taken before
// an action with one taken after it instead of expecting a fixed number.
int Reboots(int n) {
  return Count(NodeFile(DeviceNode(n), "sim.log"), "kvr-sim rebooted");
}

// The length comes from the iterators, not from a terminator, so zero bytes survive, as in the
// address 10, 77, 0, 99.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}
// A string_view need not end in a zero byte, so its size is passed along.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The running program and what the scenarios read of its windows.
class RunningApp {
 public:
  // The Qt application object has to exist before any widget; InitShell runs next, and only then
  // are the application and its windows created.
  RunningApp() : qapp_(argc_, argv_) {
    InitShell();
    app_ = std::make_unique<Application>(ProductionPlatform());
    app_->Show();
  }

  Application& app() { return *app_; }
  QWidget* Scanner() { return &app_->ScannerWindow(); }
  QDialog* Setup() { return &app_->SetupWindow(); }

  // A name that is not found fails the test but does not stop it: null is returned, and Text,
  // Checked and Panel turn that into an empty text or false.
  template <class T>
  T* Find(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no " << name;
    return found;
  }
  // Reads labels and line edits; another kind of widget, or a missing one, gives an empty string.
  QString Text(QWidget* root, const char* name) {
    QWidget* w = Find<QWidget>(root, name);
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
    return {};
  }
  bool Checked(QWidget* root, const char* name) {
    auto* button = Find<QAbstractButton>(root, name);
    return button != nullptr && button->isChecked();
  }
  QString Panel(QWidget* root, const char* bar, int panel) {
    auto* status = dynamic_cast<StatusBar*>(Find<QWidget>(root, bar));
    return status != nullptr ? status->PanelText(panel) : QString();
  }
  QTableWidget* Grid() { return Find<QTableWidget>(Scanner(), form3::kDeviceGrid); }
  // A cell without an item, or a row outside the grid, gives an empty string. That lets the scan
  // scenario check that the row after the last device holds nothing.
  QString Cell(int row, int column) {
    const QTableWidgetItem* item = Grid()->item(row, column);
    return item != nullptr ? item->text() : QString();
  }
  QString ScannerLog() { return Find<QPlainTextEdit>(Scanner(), form3::kLog)->toPlainText(); }

  // Steps every scenario starts with: the PC's address taken from the lab's interface, then a
  // scan of the range (first host, last host).
  void AddScan(UiScript& s, int first, int last, int timeout_ms) {
    // The steps added here run later, from UiScript::Run. The scan must wait for this one, since
    // the next step types host numbers only and the rest of the addresses has to come from the
    // PC's own.
    s.Step(
        "the PC's address is 10.77.0.1",
        [this] { return app_->Session().LocalIpValid && app_->Session().LocalIp == kPcAddress; },
        {}, 5000);
    // The host numbers are captured by value, because this function has returned by the time the
    // step runs.
    s.Do("scan " + std::to_string(first) + " to " + std::to_string(last), [=, this] {
      TypeText(Find<QLineEdit>(Scanner(), form3::kFirstHostEdit), QString::number(first));
      TypeText(Find<QLineEdit>(Scanner(), form3::kLastHostEdit), QString::number(last));
      Click(Find<QToolButton>(Scanner(), form3::kScanButton));
    });
    // A scenario scans only once, so this text cannot be left over from an earlier scan.
    s.Step(
        "Scan Complete",
        [this] { return Panel(Scanner(), form3::kStatusBar2, 0) == "Scan Complete"; }, {},
        timeout_ms);
  }
  // The family devices only: their rows are then device n in row n.
  void AddScanDevices(UiScript& s) { AddScan(s, 11, 10 + kDevices, 30000); }

  // Double-clicks the device's "Setup" cell and waits for the page's link. The page keeps its
  // texts between showings, so a showing is told apart by its activation line in the page's log,
  // after which the location line is empty until the link reply arrives.
  void AddOpenSetup(UiScript& s, int n) {
    const std::string address = DeviceAddress(n);
    // One step writes the count and a later one reads it, both after this function has returned.
    // Each lambda copies the shared pointer, so they see the same number and it lives as long as
    // they do.
    auto showings = std::make_shared<int>(0);
    s.Do("double-click Setup of " + address, [=, this] {
      // Checks that row n really is device n before its cell is used; otherwise the page would
      // open for another device.
      EXPECT_EQ(Cell(n, 0), Q(address));
      *showings = Showings();
      DoubleClickCell(Grid(), n, 3);
    });
    const QString mac_panel = "Dev MAC: " + Q(UpperMacText(DeviceMac(n)));
    s.Step(
        "the setup page links to " + address,
        [=, this] {
          // When the page is opened again for the same device, the MAC and location could still be
          // those of the last showing, so the log must also have gained an activation line. In the
          // editors scenario the counts before the three openings are 0, 1 and 2, and the steps
          // wait for more than that.
          return Setup()->isVisible() && Showings() > *showings &&
                 Text(Setup(), form1::kLocationLabel).startsWith("Locate: ") &&
                 Panel(Setup(), form1::kStatusBar1, 0) == mac_panel;
        },
        {}, 10000);
  }
  int Showings() {
    return static_cast<int>(
        Find<QPlainTextEdit>(Setup(), form1::kLog)->toPlainText().count("Local IP:"));
  }

  // Closing and having closed are two steps, so a following AddOpenSetup cannot take the old,
  // still visible page for the new one.
  void AddCloseSetup(UiScript& s) {
    s.Do("close the setup page", [this] { Setup()->close(); });
    s.Step(
        "the setup page is closed", [this] { return !Setup()->isVisible(); }, {}, 5000);
  }

  void AddAnswer(UiScript& s, const QString& title, const QString& text,
                 QMessageBox::StandardButton button, int timeout_ms = 5000) {
    // Used in the step's name only: a button other than Yes or No is reported as OK.
    const char* answer = button == QMessageBox::Yes  ? "Yes"
                         : button == QMessageBox::No ? "No"
                                                     : "OK";
    // Waits for a box by its title, then checks its text before answering. A wrong text is
    // recorded as a failure but the box is answered all the same, so the script is not left
    // waiting behind it. The title and text are copied into the lambdas, as the arguments are
    // often temporaries.
    s.Step(
        "answer \"" + title.toStdString() + "\" with " + answer,
        [=] { return BoxTitled(title) != nullptr; },
        [=] {
          QMessageBox* box = BoxTitled(title);
          ASSERT_NE(box, nullptr);
          EXPECT_EQ(box->text(), text);
          AnswerBox(box, button);
        },
        timeout_ms);
  }

  // A settings editor: its write image, the confirmation answered Yes, the done box answered OK.
  void AddEditorWrite(UiScript& s, int image, const QString& confirmation, const QString& done) {
    // The number selects the widget by its object name: 5 clicks "Image5". The click is a step of
    // its own because the confirmation it raises is answered by the next step.
    s.Do("click Image" + std::to_string(image), [=, this] {
      Click(Find<QAbstractButton>(Setup(), ("Image" + std::to_string(image)).c_str()));
    });
    AddAnswer(s, "Confirm", confirmation, QMessageBox::Yes);
    // Each file write waits 1.5 s before its data; the station writes three files.
    AddAnswer(s, "Information", done, QMessageBox::Ok, 15000);
  }

 private:
  // Qt refers to argc and argv for as long as the application object lives, so both have static
  // storage.
  static inline char arg0_[] = "kvr-ip-scanner";
  static inline char* argv_[] = {arg0_, nullptr};
  static inline int argc_ = 1;
  // Declared before app_, so it is constructed first and destroyed last: the windows owned by app_
  // never outlive the Qt application object.
  ShellApplication qapp_;
  std::unique_ptr<Application> app_;
};

class AppInLab : public ::testing::Test {
 public:
  // The child inside the namespace leaves here without a lab of its own. Building one would take
  // down the lab it is running in, since Down below clears the same prefix.
  static void SetUpTestSuite() {
    if (InsidePcNamespace() || !IsRoot() || std::getenv("KVR_SIM") == nullptr) return;
    // Every simulated device reboots in 500 ms, and the corrupt upload is set for one node by its
    // name, so the update on the other device is not affected.
    lab_ = std::make_unique<Lab>(
        LabOptions{kPrefix,
                   kDevices,
                   {"LAB_SIM_ARGS=--reboot-ms 500",
                    "LAB_SIM_ARGS_" + DeviceNode(kCorruptDevice) + "=--corrupt-upload"}});
    // A lab left over by an interrupted run would hide what this run builds.
    lab_->Down();
    const auto up = lab_->Up();
    // A failure is only remembered here; SetUp then fails each test with the script's output.
    lab_up_ = up.ok();
    lab_output_ = up.output;
  }

  static void TearDownTestSuite() {
    // Null in the child and wherever the lab was not built, so only the process that brought the
    // lab up takes it down.
    if (lab_ == nullptr) return;
    const auto down = lab_->Down();
    // A lab that does not come down cleanly is printed but fails no test.
    if (!down.ok()) std::printf("%s", down.output.c_str());
    lab_.reset();
  }

 protected:
  void SetUp() override {
    if (InsidePcNamespace()) {
      // Qt reads the platform when the application object is created, so this has to be set before
      // a test body constructs its RunningApp. No lab check follows, because lab_up_ is set in the
      // parent only.
      qputenv("QT_QPA_PLATFORM", "offscreen");
      return;
    }
    if (!IsRoot())
      GTEST_SKIP() << "the lab needs root for its network namespaces (CI runs as root)";
    if (std::getenv("KVR_SIM") == nullptr) GTEST_SKIP() << "kvr-sim is not part of this build";
    ASSERT_TRUE(lab_up_) << lab_output_;
  }

  // Outside the PC namespace: runs this very test again in a child inside it, and answers false.
  // Inside: answers true, and the scenario runs here.
  bool RunsHere() {
    // Each scenario starts with this call and returns at once on false, so its body runs in the
    // child alone. The flag passed below makes the child answer true here; without it the child
    // would start a child of its own.
    if (InsidePcNamespace()) return true;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The link names the running test program itself, whatever the working directory or the name
    // it was started by.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto started = std::chrono::steady_clock::now();
    // The filter names this one test, so a child runs a single scenario and has a Qt application
    // of its own. The LAB_ variables tell it where the lab that the parent built keeps its state.
    const auto result =
        RunCommand({"ip", "netns", "exec", lab_->Namespace("pc"), self,
                    std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                   {std::string(kInsideFlag) + "=1", "LAB_PREFIX=" + lab_->prefix(),
                    "LAB_STATE=" + lab_->state_dir(), "LAB_DEVICES=" + std::to_string(kDevices)},
                   kScenarioTimeoutMs, true);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[%s] %.1f s in the lab\n", test->name(), seconds);
    // A failed expectation in the child reaches the parent only through the child's exit status,
    // which fails the parent's test here.
    EXPECT_TRUE(result.ok()) << "the scenario failed inside the lab; its output is above";
    // False even after a successful run: the scenario is done and must not run again outside the
    // namespace.
    return false;
  }

  static inline std::unique_ptr<Lab> lab_;
  static inline bool lab_up_ = false;
  static inline std::string lab_output_;
};

TEST_F(AppInLab, ScanOfTheWholeSubnetListsExactlyTheFamilyDevices) {
  if (!RunsHere()) return;
  RunningApp r;
  UiScript s("scan");
  r.AddScan(s, 1, 254, 150000);
  s.Do("check the device list", [&] {
    for (int n = 1; n <= kDevices; ++n) {
      SCOPED_TRACE(DeviceAddress(n));
      EXPECT_EQ(r.Cell(n, 0), Q(DeviceAddress(n)));
      EXPECT_EQ(r.Cell(n, 1), Q(LookupModel(DeviceModel(n)).list_name));
      // The list pads the location with spaces to 20 characters, so the expected text is padded
      // likewise.
      EXPECT_EQ(r.Cell(n, 2), Q(DeviceLocation(n)).leftJustified(20, ' '));
      EXPECT_EQ(r.Cell(n, 3), "Setup");
    }
    // With four devices this is row 5: empty means that neither the foreign hosts nor a duplicate
    // got a row.
    EXPECT_EQ(r.Cell(kDevices + 1, 0), "");
    EXPECT_EQ(r.Text(r.Scanner(), form3::kDeviceCountLabel),
              "Get Device : " + QString::number(kDevices));
    // The other vendor, the out-of-range MAC and a silent address fail the check.
    const QString log = r.ScannerLog();
    for (const char* address : {kForeignAddress, kOutOfRangeAddress, "10.77.0.50"}) {
      EXPECT_TRUE(log.contains(QString("MAC of %1 not kVR!").arg(address))) << address;
    }
    // How the range was resolved, once (as root the kernel's table answers).
    EXPECT_EQ(log.count("Neighbours by "), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("Neighbours by the kernel's neighbour table")) << log.toStdString();
  });
  ASSERT_TRUE(s.Run(kScenarioTimeoutMs));
  s.Note("scan of 1 to 254 took " + std::to_string(s.Seconds()) + " s");
  // Nothing was ever sent to the hosts that are not of the family.
  EXPECT_EQ(NodeFile("vnd", "flash/journal.log"), "");
  EXPECT_EQ(NodeFile("oor", "flash/journal.log"), "");
  // The family devices' journals are not empty, which shows that a host that is contacted does
  // leave a trace; the empty ones above therefore mean something.
  for (int n = 1; n <= kDevices; ++n) EXPECT_NE(FlashFile(n, "journal.log"), "") << n;
}

TEST_F(AppInLab, SetupPageShowsTheDevicesIdentity) {
  if (!RunsHere()) return;
  RunningApp r;
  UiScript s("setup page");
  const int n = kViewedDevice;
  r.AddScanDevices(s);
  r.AddOpenSetup(s, n);
  s.Do("check what the page shows", [&] {
    QWidget* page = r.Setup();
    EXPECT_EQ(r.Text(page, form1::kDeviceLabel), Q(LookupModel(DeviceModel(n)).setup_name));
    EXPECT_EQ(r.Text(page, form1::kLocationLabel), "Locate: " + Q(DeviceLocation(n)));
    EXPECT_EQ(r.Panel(page, form1::kStatusBar1, 0), "Dev MAC: " + Q(UpperMacText(DeviceMac(n))));
    EXPECT_EQ(r.Panel(page, form1::kStatusBar1, 1), "IP: " + Q(DeviceAddress(n)));
    // Both parts are two hexadecimal digits in upper case, and the lab gives device n the minor
    // version n: device 1 ends in ".01".
    EXPECT_EQ(r.Panel(page, form1::kStatusBar2, 1),
              QString("FW: V%1.%2")
                  .arg(kDeviceFirmwareMajor, 2, 16, QChar('0'))
                  .arg(n, 2, 16, QChar('0'))
                  .toUpper());
    EXPECT_EQ(r.Text(page, form1::kRssiLabel), QString("RSSI: %1dBm").arg(DeviceRssi(n)));
    // The editors hold the device's settings (the simulator's defaults besides the location).
    EXPECT_EQ(r.Text(page, form1::kLocationEdit), Q(DeviceLocation(n)));
    EXPECT_EQ(r.Text(page, form1::kApSsidEdit), "kVR-AP");
    EXPECT_TRUE(r.Checked(page, form1::kApOpenRadio));
    EXPECT_EQ(r.Text(page, form1::kStationSsidEdit), "VexaHUB");
    EXPECT_TRUE(r.Checked(page, form1::kStationWpaRadio));
    EXPECT_EQ(r.Text(page, form1::kModbusPortEdit), "502");
    EXPECT_TRUE(r.Checked(page, form1::kStationModeRadio));
    EXPECT_FALSE(r.Checked(page, form1::kStaticIpCheck));
  });
  r.AddCloseSetup(s);
  ASSERT_TRUE(s.Run(kScenarioTimeoutMs));
}

TEST_F(AppInLab, EveryEditorWritesTheFlashAndTheNextLinkShowsTheNewValues) {
  if (!RunsHere()) return;
  RunningApp r;
  UiScript s("editors");
  const int n = kEditedDevice;
  // The page is the same object through all its showings, so the pointer can be taken once, before
  // it is first opened.
  QWidget* page = r.Setup();
  r.AddScanDevices(s);
  r.AddOpenSetup(s, n);

  s.Do("access point: WPA/WPA2 network LabAP-2", [&] {
    TypeText(r.Find<QLineEdit>(page, form1::kApSsidEdit), "LabAP-2");
    Click(r.Find<QRadioButton>(page, form1::kApWpaRadio));
    TypeText(r.Find<QLineEdit>(page, form1::kApKeyEdit), "apkey1234");
  });
  // The confirmation masks the key except for its first and last character: "apkey1234" has nine
  // characters, so seven stars stand between "a" and "4". The station key and the web key below
  // follow the same pattern.
  r.AddEditorWrite(s, 5,
                   "Modify AP SSID, execute?\n    . SSID: LabAP-2\n    . Type: [2] WPA/WPA2\n    . "
                   "KEY: a*******4",
                   "AP SSID write complete,\n    . Manual Reboot to take effect!");

  s.Do("station: WEP network LabNet", [&] {
    TypeText(r.Find<QLineEdit>(page, form1::kStationSsidEdit), "LabNet");
    Click(r.Find<QRadioButton>(page, form1::kStationWepRadio));
    TypeText(r.Find<QLineEdit>(page, form1::kStationKeyEdit), "wepkey12");
  });
  r.AddEditorWrite(
      s, 6,
      "Modify STA SSID, execute?\n    . SSID: LabNet\n    . Type: [1] WEP\n    . KEY: w******2",
      "STA SSID write complete,\n    . Manual Reboot to take effect!");

  s.Do("location: Cold store 7",
       [&] { TypeText(r.Find<QLineEdit>(page, form1::kLocationEdit), "Cold store 7"); });
  r.AddEditorWrite(s, 9, "Modify Location string, execute?\n    . Location: Cold store 7.\n",
                   "Location string write complete,\n    . Manual Reboot to take effect!");

  s.Do("static address 10.77.0.99", [&] {
    Click(r.Find<QCheckBox>(page, form1::kStaticIpCheck));
    TypeText(r.Find<QLineEdit>(page, form1::kStaticIpEdit), "10.77.0.99");
    TypeText(r.Find<QLineEdit>(page, form1::kStaticMaskEdit), "255.255.255.0");
    TypeText(r.Find<QLineEdit>(page, form1::kStaticGatewayEdit), "10.77.0.1");
  });
  r.AddEditorWrite(s, 2,
                   "Modify Station Static IP, Mask, Gateway, execute?\n    . IP: 10.77.0.99\n"
                   "    . Mask: 255.255.255.0\n    . Gateway: 10.77.0.1",
                   "Station Static IP write complete,\n    . Manual Reboot to take effect!");

  s.Do("Modbus port 1502",
       [&] { TypeText(r.Find<QLineEdit>(page, form1::kModbusPortEdit), "1502"); });
  r.AddEditorWrite(s, 1, "Modify Modbus Port, execute?\n    . Port: 1502.",
                   "Modify Modbus Port write complete,\n    . Manual Reboot to take effect!");

  s.Do("web login key", [&] { TypeText(r.Find<QLineEdit>(page, form1::kWebKeyEdit), "k3y"); });
  r.AddEditorWrite(s, 8, "Modify WEB Key, execute?\n    . WEB Key: k*y.\n",
                   "WEB Key write complete,\n    .Take effect immediately.");

  // Checked before the reboot, while the page still shows the typed texts: what is compared here
  // comes from the device's files, not from the editors.
  s.Do("the files are in the device's flash", [&] {
    EXPECT_EQ(FlashFile(n, "local/ap_ssid.cfg"), "LabAP-2");
    EXPECT_EQ(FlashFile(n, "local/ap_key.cfg"), "apkey1234");
    EXPECT_EQ(FlashFile(n, "local/sta_ssid.cfg"), "LabNet");
    EXPECT_EQ(FlashFile(n, "local/sta_key.cfg"), "wepkey12");
    EXPECT_EQ(FlashFile(n, "local/sta_keyT.cfg"), Bytes({0x01}));
    EXPECT_EQ(FlashFile(n, "local/locate.cfg"), "Cold store 7");
    // Twelve raw bytes, not text: address, mask and gateway, each with its first octet first.
    EXPECT_EQ(FlashFile(n, "local/sta_ip.cfg"),
              Bytes({10, 77, 0, 99, 255, 255, 255, 0, 10, 77, 0, 1}));
    // The port is stored high byte first: 1502 is 5 * 256 + 222, which is 0x05, 0xDE.
    EXPECT_EQ(FlashFile(n, "local/mbport.cfg"), Bytes({0x05, 0xDE}));
    EXPECT_EQ(FlashFile(n, "local/web_key.cfg"), "k3y");
  });

  int reboots = 0;
  s.Do("click Reboot device", [&] {
    // Counted before the click. With a reboot of only 500 ms, a count taken later could already
    // include it, and the wait for a higher one would never end.
    reboots = Reboots(n);
    Click(r.Find<QAbstractButton>(page, form1::kRebootImage));
  });
  r.AddAnswer(s, "Confirm", "Reboot device, execute?", QMessageBox::Yes);
  r.AddAnswer(s, "Information", "Reboot complete.", QMessageBox::Ok, 10000);
  // The box above is the application's word; this waits for the device's own log. Linking again
  // before the restart could still show the old values.
  s.Step(
      "the device has rebooted", [&] { return Reboots(n) > reboots; }, {}, 10000);
  r.AddCloseSetup(s);
  r.AddOpenSetup(s, n);
  s.Do("the next link shows the new values", [&] {
    EXPECT_EQ(r.Text(page, form1::kApSsidEdit), "LabAP-2");
    EXPECT_TRUE(r.Checked(page, form1::kApWpaRadio));
    EXPECT_EQ(r.Text(page, form1::kStationSsidEdit), "LabNet");
    EXPECT_TRUE(r.Checked(page, form1::kStationWepRadio));
    EXPECT_EQ(r.Text(page, form1::kLocationEdit), "Cold store 7");
    EXPECT_EQ(r.Text(page, form1::kLocationLabel), "Locate: Cold store 7");
    EXPECT_TRUE(r.Checked(page, form1::kStaticIpCheck));
    EXPECT_EQ(r.Text(page, form1::kStaticIpEdit), "10.77.0.99");
    EXPECT_EQ(r.Text(page, form1::kStaticMaskEdit), "255.255.255.0");
    EXPECT_EQ(r.Text(page, form1::kStaticGatewayEdit), "10.77.0.1");
    EXPECT_EQ(r.Text(page, form1::kModbusPortEdit), "1502");
    EXPECT_TRUE(r.Checked(page, form1::kStationModeRadio));
  });

  // The Wi-Fi mode is a command of its own, and the device reboots by itself.
  s.Do("Wi-Fi mode: access point", [&] {
    // Taken anew, because the first reboot has already raised the count; the old value would
    // satisfy the wait below at once.
    reboots = Reboots(n);
    Click(r.Find<QRadioButton>(page, form1::kApModeRadio));
  });
  r.AddEditorWrite(s, 7,
                   "Modify Wi-Fi Mode, execute?\n    . Wi-Fi Mode: AP Mode.\n    . Device will "
                   "Reboot immediately!",
                   "Wi-Fi Mode write complete,\n    . Reboot complete.");
  s.Step(
      "the device has rebooted", [&] { return Reboots(n) > reboots; }, {}, 10000);
  r.AddCloseSetup(s);
  r.AddOpenSetup(s, n);
  s.Do("the next link shows access-point mode",
       [&] { EXPECT_TRUE(r.Checked(page, form1::kApModeRadio)); });
  r.AddCloseSetup(s);
  ASSERT_TRUE(s.Run(kScenarioTimeoutMs));
}

// A firmware update of a 2 MiB image on device n, up to the verdict box. `*ended` turns true when
// the click's handler has returned.
void AddFirmwareUpdate(RunningApp& r, UiScript& s, const QString& image, int* reboots, bool* ended,
                       int n) {
  // The click's handler shows the confirmation, the file dialog and the result boxes itself and
  // returns only after the last of them. The steps that answer them run while this call is still
  // waiting, so ended stays false until the whole update is over. The pointers must refer to
  // variables that outlive the script's run.
  s.Do("click Update F/W", [&r, reboots, ended, n] {
    *reboots = Reboots(n);
    Click(r.Find<QAbstractButton>(r.Setup(), form1::kUpdateFirmwareImage));
    *ended = true;
  });
  r.AddAnswer(s, "Confirm", "F/W Update, execute?", QMessageBox::Yes);
  s.Step(
      "the file dialog", [] { return CurrentFileDialog() != nullptr; },
      [image] { ChooseFile(CurrentFileDialog(), image); }, 5000);
}

std::string WriteImage(const QTemporaryDir& dir) {
  std::string bytes(kImageBytes, '\0');
  // i * 7 alone repeats every 256 bytes; i / 1024 shifts each KiB by one more. Byte 0 is 0 and
  // byte 1024 is 1, so a KiB that is lost, doubled or swapped with a near one changes the image.
  // The whole pattern repeats after 256 KiB.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the application opens it.
  std::ofstream(dir.filePath("lab_image.bin").toStdString(), std::ios::binary) << bytes;
  return bytes;
}

TEST_F(AppInLab, FirmwareUpdateEndsWithTheSuccessBoxAndTheDevicesReboot) {
  if (!RunsHere()) return;
  RunningApp r;
  UiScript s("firmware");
  const int n = kUpdatedDevice;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string image = WriteImage(dir);
  int reboots = 0;
  bool ended = false;
  double started = 0;
  r.AddScanDevices(s);
  r.AddOpenSetup(s, n);
  s.Do("start the clock", [&] { started = s.Seconds(); });
  AddFirmwareUpdate(r, s, dir.filePath("lab_image.bin"), &reboots, &ended, n);
  // Serves as both the title and the text of the box.
  const QString success = "F/W update Complete! proccess F01_Reboot!";
  s.Step(
      "the success box", [&] { return BoxTitled(success) != nullptr; },
      [&] {
        QMessageBox* box = BoxTitled(success);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), success);
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        s.Note("verdict after " + std::to_string(s.Seconds() - started) + " s");
        AnswerBox(box, QMessageBox::Ok);
      },
      30000);
  r.AddAnswer(s, "Information", "F/W Update complete,\n    . Manual Reboot to take effect!",
              QMessageBox::Ok, 10000);
  // The click's handler must have returned before the page is closed, or the page would close in
  // the middle of its own update.
  s.Step(
      "the update has ended", [&] { return ended; }, {}, 5000);
  // The scenario never clicks Reboot, so a higher count than at the click on Update F/W can only
  // come from the update itself.
  s.Step(
      "the device reboots", [&] { return Reboots(n) > reboots; }, {}, 10000);
  r.AddCloseSetup(s);
  ASSERT_TRUE(s.Run(kScenarioTimeoutMs));
  // A known model keeps its image in the system path.
  EXPECT_TRUE(FlashFile(n, "sys/mcuimg.bin") == image) << "the image in the flash differs";
}

TEST_F(AppInLab, CorruptedUploadEndsWithTheFailureBox) {
  if (!RunsHere()) return;
  RunningApp r;
  UiScript s("corrupt upload");
  const int n = kCorruptDevice;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  WriteImage(dir);
  int reboots = 0;
  bool ended = false;
  r.AddScanDevices(s);
  r.AddOpenSetup(s, n);
  AddFirmwareUpdate(r, s, dir.filePath("lab_image.bin"), &reboots, &ended, n);
  const QString failure = "Update F/W fail with Error! Please retry again.";
  s.Step(
      "the failure box", [&] { return BoxTitled(failure) != nullptr; },
      [&] {
        QMessageBox* box = BoxTitled(failure);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), failure);
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        AnswerBox(box, QMessageBox::Ok);
      },
      30000);
  // Once the handler has returned no further box can come from it, so the last title shows that no
  // completion message followed the failure.
  s.Step(
      "the update has ended with the failure box", [&] { return ended; },
      [&] {
        ASSERT_FALSE(s.BoxTitles().empty());
        EXPECT_EQ(s.BoxTitles().back(), failure.toStdString());
      },
      5000);
  r.AddCloseSetup(s);
  ASSERT_TRUE(s.Run(kScenarioTimeoutMs));
  // The count was taken at the click on Update F/W, and is read again here after the whole script
  // has run.
  EXPECT_EQ(Reboots(n), reboots) << "a failed update must not reboot the device";
}

TEST_F(AppInLab, FindMeThenALostLinkShowsDeviceNotFoundAndItsReturnRelinks) {
  if (!RunsHere()) return;
  RunningApp r;
  UiScript s("presence");
  const int n = kViewedDevice;
  QWidget* page = r.Setup();
  const QString model = Q(LookupModel(DeviceModel(n)).setup_name);
  double found_at = 0;
  double down_at = 0;
  double up_at = 0;
  // Switches the device's network link through the lab script and returns when the script has
  // finished, so the times taken after it start with the link already changed.
  auto set_link = [n](bool up) {
    const auto result = RunCommand(
        {"/bin/bash", KVR_LAB_SCRIPT, "link", DeviceNode(n), up ? "up" : "down"}, {}, 10000);
    EXPECT_TRUE(result.ok()) << result.output;
  };
  r.AddScanDevices(s);
  r.AddOpenSetup(s, n);
  s.Do("click Find me", [&] {
    // Taken before the click, so the measured time includes the locate exchange itself and cannot
    // come out shorter than the watch period.
    found_at = s.Seconds();
    Click(r.Find<QAbstractButton>(page, form1::kLocateImage));
  });
  // The locate command must be finished before the link goes down; otherwise the command would
  // fail, and not the presence watch that is tested here.
  s.Step(
      "Set Locator done!",
      [&] { return r.Panel(page, form1::kStatusBar2, 0) == "Set Locator done!"; }, {}, 5000);
  s.Do("take the device's link down", [&] {
    set_link(false);
    down_at = s.Seconds();
  });
  // The step waits for up to three periods, longer than the bounds checked inside it. A notice
  // that comes too late is thus reported with its measured time instead of as a plain time-out.
  s.Step(
      "Device not found!!",
      [&] { return r.Text(page, form1::kDeviceLabel) == "Device not found!!"; },
      [&] {
        const double after = s.Seconds() - found_at;
        s.Note("noticed " + std::to_string(after) + " s after Find me, " +
               std::to_string(s.Seconds() - down_at) + " s after the link went down");
        EXPECT_GE(after * 1000, kWatchPeriodMs);
        EXPECT_LE(after * 1000, kWatchPeriodMs + kConfirmMs + kSlackMs);
        // The location line is cleared when the device is lost, so its text in the next wait can
        // only come from a new link reply.
        EXPECT_EQ(r.Text(page, form1::kLocationLabel), "");
      },
      3 * kWatchPeriodMs + kResolveMs);
  s.Do("bring the link back", [&] {
    set_link(true);
    up_at = s.Seconds();
  });
  // No click asks for this link: the page has to find the device by its own repeated check. The
  // limit allows one retry period, one neighbour resolution and the slack.
  s.Step(
      "linked again",
      [&] {
        return r.Text(page, form1::kDeviceLabel) == model &&
               r.Text(page, form1::kLocationLabel) == "Locate: " + Q(DeviceLocation(n));
      },
      [&] {
        s.Note("linked again " + std::to_string(s.Seconds() - up_at) +
               " s after the link came back");
      },
      kRecheckPeriodMs + kResolveMs + kSlackMs);
  r.AddCloseSetup(s);
  ASSERT_TRUE(s.Run(kScenarioTimeoutMs));
}

}  // namespace
}  // namespace kvr::lab
