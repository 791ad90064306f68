#include "shell_win/application_win32.h"

#include <utility>

#include "desktop/dashboard_output.h"
#include "desktop/desktop_logic.h"
#include "discovery/scanner.h"
#include "host/network_adapters.h"
#include "runtime/event_loop_win32.h"
#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "setup_page/setup_page.h"
#include "shell_win/clipboard_win32.h"
#include "shell_win/dashboard_launcher_win32.h"
#include "shell_win/dialogs_win32.h"
#include "shell_win/form_view_win32.h"
#include "shell_win/forms_win32.h"
#include "shell_win/save_file_win32.h"
#include "shell_win/settings_store_win32.h"
#include "shell_win/text_prompt_win32.h"
#include "shell_win/url_opener_win32.h"
#include "shell_win/win_window.h"

namespace kvr {
namespace {

void CentreOnScreen(HWND hwnd) {
  RECT area{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return;
  RECT r{};
  GetWindowRect(hwnd, &r);
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  SetWindowPos(hwnd, nullptr, area.left + (area.right - area.left - w) / 2,
               area.top + (area.bottom - area.top - h) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void WindowLogWin32::Append(std::string_view line) {
  window_.AppendLine(memo_, line);
  if (mirror_) mirror_->Write(tag_, line);
}

ApplicationWin32::ApplicationWin32(Platform platform, LogMirror* mirror)
    : platform_(std::move(platform)) {
  CheckPlatform(platform_);
  if (!platform_.url) platform_.url = std::make_unique<UrlOpenerWin32>();

  // The scanner window and, during its creation, its FormCreate.
  form3_ = BuildForm3();
  view3_ = std::make_unique<FormViewWin32>(*form3_);
  log3_ = std::make_unique<WindowLogWin32>(*form3_, form3::kLog, form3::kWindow, mirror);
  if (!platform_.scanner_dialogs) {
    platform_.scanner_dialogs = std::make_unique<DialogsWin32>(form3_->Handle());
  }
  Dialogs& dialogs3 = *platform_.scanner_dialogs;
  logic3_ = std::make_unique<ScannerWindowLogic>(
      session_, platform_, WindowParts{*view3_, *log3_, dialogs3},
      [this](const std::string& address) { OpenSetupPage(address); });
  host_ = logic3_->host.get();
  scanner_ = logic3_->scanner.get();
  // The window is not shown yet, so nothing has been drawn without the logic's colours.
  form3_->SetCellStyleSource(
      [this](int col, int row) { return scanner_->StringGrid1DrawCell(col, row); });

  // The setup page, hidden until a device's "Setup" cell is double-clicked; owned by the scanner
  // window, so it stays over it while shown.
  form1_ = BuildForm1(form3_->Handle());
  view1_ = std::make_unique<FormViewWin32>(*form1_);
  log1_ = std::make_unique<WindowLogWin32>(*form1_, form1::kLog, form1::kWindow, mirror);
  if (!platform_.setup_dialogs) {
    platform_.setup_dialogs = std::make_unique<DialogsWin32>(form1_->Handle());
  }
  setup_ = MakeSetupPageLogic(session_, platform_,
                              WindowParts{*view1_, *log1_, *platform_.setup_dialogs});

  // Sorting, menus, hints, keyboard, the remembered adapter and range, the dashboard.
  clipboard_ = std::make_unique<ClipboardWin32>();
  dashboard_ = std::make_unique<DashboardLauncherWin32>(
      *platform_.loop, *platform_.url, [this](const std::string& text) {
        platform_.scanner_dialogs->MessageBox(text, kDashboardTitle, Buttons::kOk, Icon::kError);
      });
  tools_ = std::make_unique<ScannerTools>(ScannerTools::Ports{
      *view3_, *scanner_, *host_, dialogs3, *clipboard_, *dashboard_,
      [this](int index) { form3_->ChooseItem(form3::kAdapterCombo, index); }, &SaveWholeFileWin32});
  tools_->ask_export_path = [this] {
    return AskSavePathWin32(form3_->Handle(), ScannerTools::kExportTitle,
                            ScannerTools::kExportDefaultName);
  };
  tools_->ask_address = [this] {
    return AskTextWin32(form3_->Handle(), ScannerTools::kLinkToAddress,
                        ScannerTools::kAddressPrompt);
  };

  BindScannerWindow();
  BindScannerTools();
  BindSetupPage();
  if (platform_.remembers_choices) {
    if (!platform_.settings) platform_.settings = std::make_unique<SettingsStoreWin32>();
    Handle(dialogs3, [this] { tools_->Restore(*platform_.settings); });
  }
  // A failure that ends a timer's handler goes to the standard error box, as a control's does.
  if (auto* loop = dynamic_cast<EventLoopWin32*>(platform_.loop.get())) {
    loop->SetExceptionHandler(
        [this](const std::string& what) { platform_.scanner_dialogs->ShowError(what); });
  }
}

ApplicationWin32::~ApplicationWin32() {
  // The adapter and range are kept for the next run; the dashboard server ends with the program.
  if (platform_.remembers_choices && platform_.settings) tools_->Remember(*platform_.settings);
  dashboard_->Stop();
  if (auto* loop = dynamic_cast<EventLoopWin32*>(platform_.loop.get())) {
    loop->SetExceptionHandler({});
  }
  // Handlers must not run into logic that is going away.
  form3_->OnActivate({});
  form1_->OnActivate({});
  form3_->SetCellStyleSource({});
  form1_.reset();
  form3_.reset();
}

void ApplicationWin32::Handle(Dialogs& dialogs, const std::function<void()>& handler) {
  RunHandler(dialogs, handler);
}

void ApplicationWin32::BindScannerWindow() {
  WinWindow& w = *form3_;
  Dialogs& d = *platform_.scanner_dialogs;
  // A choice from the list and an edit of the text are both a change.
  w.OnChange(form3::kAdapterCombo, [this, &d] { Handle(d, [this] { host_->ComboBox1Change(); }); });
  w.OnClick(form3::kRefreshButton,
            [this, &d] { Handle(d, [this] { host_->SpeedButton5Click(); }); });
  w.OnClick(form3::kScanButton, [this, &d] { Handle(d, [this] { ScanClicked(); }); });
  w.OnClick(form3::kTargetLinkButton,
            [this, &d] { Handle(d, [this] { scanner_->SpeedButton15Click(); }); });
  w.OnDoubleClick(form3::kDeviceGrid,
                  [this, &d] { Handle(d, [this] { scanner_->StringGrid1DblClick(); }); });
  w.OnActivate([this, &d] { Handle(d, [this] { scanner_->FormActivate(); }); });
  w.OnClose([this] { PostQuitMessage(0); });
}

void ApplicationWin32::ScanClicked() {
  tools_->ScanStarted();  // a new scan lists in scan order again
  scanner_->SpeedButton25Click();
}

void ApplicationWin32::BindScannerTools() {
  WinWindow& w = *form3_;
  Dialogs& d = *platform_.scanner_dialogs;
  w.OnHeaderClick(form3::kDeviceGrid,
                  [this, &d](int col) { Handle(d, [this, col] { tools_->HeaderClicked(col); }); });
  w.OnContextMenu(form3::kDeviceGrid, [this](int row, POINT screen) { ShowGridMenu(row, screen); });
  w.OnCopy(form3::kDeviceGrid, [this, &d] { Handle(d, [this] { tools_->CopyCurrentCell(); }); });
  w.SetHintSource(form3::kDeviceGrid,
                  [this](int col, int row) { return tools_->CellHint(col, row); });
  w.SetHintSource(form3::kTargetLinkButton, [this](int, int) { return tools_->TargetLinkHint(); });
  // Keyboard: Enter in a range field scans, Enter on a row opens its setup page, and Tab walks
  // every control in reading order, the buttons included.
  for (const char* edit : {form3::kFirstHostEdit, form3::kLastHostEdit}) {
    w.OnEnter(edit, [this, &d] { Handle(d, [this] { ScanClicked(); }); });
  }
  w.OnEnter(form3::kDeviceGrid, [this, &d] {
    Handle(d, [this] { scanner_->OpenSetupPageOf(form3_->CurrentRow(form3::kDeviceGrid)); });
  });
  w.SetTabOrder({form3::kAdapterCombo, form3::kRefreshButton, form3::kFirstHostEdit,
                 form3::kLastHostEdit, form3::kScanButton, form3::kTargetLinkButton,
                 form3::kDeviceGrid});
}

void ApplicationWin32::ShowGridMenu(int row, POINT screen) {
  std::vector<ScannerTools::MenuEntry> entries = tools_->Menu(row);
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(e.text);
  const int chosen = show_menu ? show_menu(form3_->Handle(), texts, screen) : -1;
  if (chosen < 0 || static_cast<size_t>(chosen) >= entries.size()) return;
  if (const auto& action = entries[static_cast<size_t>(chosen)].action) {
    Handle(*platform_.scanner_dialogs, action);
  }
}

void ApplicationWin32::BindSetupPage() {
  WinWindow& w = *form1_;
  Dialogs& d = *platform_.setup_dialogs;
  w.OnActivate([this, &d] { Handle(d, [this] { setup_->FormActivate(); }); });
  // The page closes by its title bar only.
  w.OnClose([this] { CloseSetupPage(); });
  w.OnClick(form1::kStaticIpCheck, [this, &d] { Handle(d, [this] { setup_->CheckBox1Click(); }); });
  using Click = void (SetupPage::*)();
  const std::pair<const char*, Click> images[] = {
      {form1::kModbusApplyImage, &SetupPage::Image1Click},
      {form1::kStaticApplyImage, &SetupPage::Image2Click},
      {form1::kLocateImage, &SetupPage::Image3Click},
      {form1::kUpdateFirmwareImage, &SetupPage::Image4Click},
      {form1::kApApplyImage, &SetupPage::Image5Click},
      {form1::kStationApplyImage, &SetupPage::Image6Click},
      {form1::kWifiModeApplyImage, &SetupPage::Image7Click},
      {form1::kWebKeyApplyImage, &SetupPage::Image8Click},
      {form1::kLocationApplyImage, &SetupPage::Image9Click},
      {form1::kResetDefaultImage, &SetupPage::Image10Click},
      {form1::kRebootImage, &SetupPage::Image11Click},
  };
  for (const auto& [name, click] : images) {
    w.OnClick(name, [this, &d, click = click] {
      Handle(d, [this, click] { (setup_.get()->*click)(); });
    });
  }
}

void ApplicationWin32::Show() {
  CentreOnScreen(form3_->Handle());
  ShowWindow(form3_->Handle(), SW_SHOW);
  UpdateWindow(form3_->Handle());
  SetForegroundWindow(form3_->Handle());
}

int ApplicationWin32::Run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(form3_->Handle(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

void ApplicationWin32::OpenSetupPage(const std::string& address) {
  if (setup_open_) return;  // one showing at a time
  session_.SelectedDeviceIp = address;
  HWND page = form1_->Handle();
  HWND owner = form3_->Handle();
  CentreOnScreen(page);
  setup_open_ = true;
  EnableWindow(owner, FALSE);
  ShowWindow(page, SW_SHOW);
  SetForegroundWindow(page);
  SetActiveWindow(page);
  MSG msg;
  bool quit = false;
  int quit_code = 0;
  while (setup_open_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      quit = got == 0;
      quit_code = static_cast<int>(msg.wParam);
      CloseSetupPage();
      break;
    }
    if (IsDialogMessageW(page, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Control goes back to the scanner window, whose activation handler runs again.
  SetActiveWindow(owner);
  if (quit) PostQuitMessage(quit_code);
}

void ApplicationWin32::CloseSetupPage() {
  if (!setup_open_) return;
  Handle(*platform_.setup_dialogs, [this] { setup_->FormClose(); });
  setup_open_ = false;
  // The owner takes the activation back before the page disappears.
  EnableWindow(form3_->Handle(), TRUE);
  ShowWindow(form1_->Handle(), SW_HIDE);
}

}  // namespace kvr
