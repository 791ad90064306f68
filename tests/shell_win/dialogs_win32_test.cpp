// The Win32 dialogs shown for real (wine on a private X display): each box carries its caption,
// text and buttons, the answer is the button pressed, and the program's timers keep running while
// a box waits for the user. A timer of the test plays the user. The same for the address prompt
// and the export's save dialog.
#include "shell_win/dialogs_win32.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/event_loop_win32.h"
#include "runtime/text_win.h"
#include "shell_win/save_file_win32.h"
#include "shell_win/text_prompt_win32.h"

namespace kvr {
namespace {

// The standard dialog class of message boxes and the common file dialogs.
constexpr wchar_t kDialogClass[] = L"#32770";
// The static control that holds a message box's text.
constexpr int kMessageTextId = 0xFFFF;
// The file name field of the common file dialogs: the explorer style's combo box, or the plain
// edit.
constexpr int kFileNameIds[] = {0x47C, 0x480};

// A copy taken while the box is up, because its controls are gone once the modal call returns and
// the test makes its checks only after that.
struct SeenBox {
  std::string caption;
  std::string text;
  std::vector<int> buttons;  // of IDOK, IDYES, IDNO, IDCANCEL: those the box has
};

// Text beyond 511 characters is cut. The buffer starts zeroed, so a window without text, or a
// missing control, gives an empty string.
std::string WindowText(HWND window) {
  wchar_t buffer[512] = {};
  GetWindowTextW(window, buffer, 512);
  return WideToUtf8(buffer);
}

// Finds the dialog with `caption` among this thread's windows.
HWND FindDialog(const std::string& caption) {
  // The callback is a plain function pointer and cannot capture, so the caption goes in and the
  // window comes out through LPARAM.
  struct Search {
    std::wstring caption;
    HWND found = nullptr;
  } search{Utf8ToWide(caption)};
  // Only the calling thread's windows are listed. That is enough, since the timer callback that
  // searches runs on the thread that shows the dialog.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t cls[64] = {};
        wchar_t text[512] = {};
        GetClassNameW(window, cls, 64);
        GetWindowTextW(window, text, 512);
        // Both parts are needed: the tests create windows of this same class themselves, such as
        // the prompt's owner, and only the caption tells those from the box sought.
        if (std::wstring(cls) == kDialogClass && s->caption == text) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Shows dialogs whose calls block the test body until they are answered. A test therefore calls
// PlayUser first, then the dialog; the timer set up there fires from the dialog's own message
// loop, acts once and leaves what it saw in the test's locals. The flags here tell afterwards
// whether a box was found and whether it had to be forced shut.
class DialogsWin32Test : public ::testing::Test {
 protected:
  // While a dialog is up, a 20 ms timer counts its ticks; once the dialog `caption` is found,
  // `act` reads it and presses a button.
  void PlayUser(const std::string& caption, std::function<void(HWND)> act) {
    // One test may play the user several times, so nothing of the last round may remain: a
    // leftover acted_ would keep the next box from being answered.
    ticks_ = 0;
    acted_ = false;
    stuck_ = false;
    timer_ = loop_.CreateTimer();
    timer_->SetInterval(20);
    // `acted_at` lives in the callback itself, hence the `mutable`. `act` usually refers to locals
    // of the test, which must outlive the dialog call.
    timer_->SetCallback([this, caption, act = std::move(act), acted_at = 0]() mutable {
      ++ticks_;
      if (acted_) {
        // Still up 3 s after the answer (a box of the dialog's own, say): close every dialog of
        // this thread, so that the test fails instead of hanging.
        if (ticks_ - acted_at > 150) {
          // With the answer given at tick 5, this is first reached at tick 156. The timer is not
          // stopped, so each further tick cancels again, which also closes a box that only appears
          // after another one has gone.
          stuck_ = true;
          CancelAllDialogs();
        }
        return;
      }
      // Some ticks first: the timers run while the dialog waits.
      if (ticks_ < 5) return;
      HWND box = FindDialog(caption);
      if (box == nullptr) {
        if (ticks_ > 500) timer_->Stop();  // 10 s: give up, the test fails below
        return;
      }
      // Set before `act` runs, so that a tick arriving meanwhile cannot answer the box a second
      // time.
      acted_ = true;
      acted_at = ticks_;
      act(box);
    });
    timer_->Start();
  }

  // Goes by class alone, whatever the caption, so that it also reaches a box the dialog has put up
  // over itself. The enumeration runs to its end instead of stopping at the first match.
  static void CancelAllDialogs() {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM) -> BOOL {
          wchar_t cls[64] = {};
          GetClassNameW(window, cls, 64);
          if (std::wstring(cls) == kDialogClass) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
          return TRUE;
        },
        0);
  }

  // Buttons are collected in the fixed order of the list below, not as they stand on the box, so
  // expected lists must be written in that order: IDYES before IDNO.
  static SeenBox Read(HWND box) {
    SeenBox seen;
    seen.caption = WindowText(box);
    seen.text = WindowText(GetDlgItem(box, kMessageTextId));
    for (const int id : {IDOK, IDYES, IDNO, IDCANCEL}) {
      if (GetDlgItem(box, id) != nullptr) seen.buttons.push_back(id);
    }
    return seen;
  }

  // Posted, not sent: the timer callback returns before the dialog handles the press and closes.
  // The message has the form a real button's click has, with the notification code in the high
  // word and the control's handle as LPARAM.
  static void Press(HWND box, int id) {
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
  }

  // Declared before timer_, so that the timer made from the loop is destroyed before the loop is.
  EventLoopWin32 loop_;
  DialogsWin32 dialogs_;
  std::unique_ptr<Timer> timer_;
  int ticks_ = 0;
  bool acted_ = false;
  bool stuck_ = false;
};

// Each case is one full round: the box is found by its title, read, answered with `press`, and the
// returned Answer is compared with the button. The Yes/No question is asked twice, so that an
// answer that ignores the button would fail one of the two.
TEST_F(DialogsWin32Test, MessageBoxesShowTheirTextsAndAnswerTheButtonPressed) {
  struct Case {
    std::string text, title;
    Buttons buttons;
    Icon icon;
    std::vector<int> expected_buttons;
    int press;
    Answer answer;
  };
  // The second text has a line break, a non-ASCII letter and tags; it must come back character for
  // character, with no markup taken out.
  const Case cases[] = {
      {"Connection refused", "Connect Error", Buttons::kOk, Icon::kNone, {IDOK}, IDOK, Answer::kOk},
      {"Invalid SSID!\n    . caf\xC3\xA9 <b>not bold</b>",
       "Error found!",
       Buttons::kOk,
       Icon::kError,
       {IDOK},
       IDOK,
       Answer::kOk},
      {"Change the location?",
       "Confirm",
       Buttons::kYesNo,
       Icon::kQuestion,
       {IDYES, IDNO},
       IDYES,
       Answer::kYes},
      {"Reboot the device?",
       "Confirm",
       Buttons::kYesNo,
       Icon::kQuestion,
       {IDYES, IDNO},
       IDNO,
       Answer::kNo},
  };
  for (const Case& c : cases) {
    SeenBox seen;
    // Must come before the MessageBox call, which does not return until this callback has pressed
    // a button.
    PlayUser(c.title, [&](HWND box) {
      seen = Read(box);
      Press(box, c.press);
    });
    const Answer answer = dialogs_.MessageBox(c.text, c.title, c.buttons, c.icon);
    ASSERT_TRUE(acted_) << c.title << ": no box with that caption";
    EXPECT_GE(ticks_, 5) << "timers ran while the box was up";
    EXPECT_EQ(answer, c.answer) << c.text;
    EXPECT_EQ(seen.caption, c.title);
    EXPECT_EQ(seen.text, c.text) << "shown as plain text, as it came";
    EXPECT_EQ(seen.buttons, c.expected_buttons) << c.text;
  }
}

// ShowError is given no title, so finding the box under this caption is itself the check of the
// caption.
TEST_F(DialogsWin32Test, StandardErrorBoxHasTheProgramsName) {
  SeenBox seen;
  PlayUser("kVR IP Scanner", [&](HWND box) {
    seen = Read(box);
    Press(box, IDOK);
  });
  dialogs_.ShowError("'abc' is not a valid integer value");
  ASSERT_TRUE(acted_);
  EXPECT_EQ(seen.text, "'abc' is not a valid integer value");
  EXPECT_EQ(seen.buttons, std::vector<int>{IDOK});
}

TEST_F(DialogsWin32Test, FileDialogCancelledAnswersNothing) {
  // An empty answer alone would also come from a dialog that never opened; this flag tells the two
  // apart.
  bool found = false;
  PlayUser("Open", [&](HWND box) {
    found = true;
    Press(box, IDCANCEL);
  });
  EXPECT_EQ(dialogs_.OpenFile("bin|*.bin", "*.bin"), std::nullopt);
  EXPECT_TRUE(found);
}

TEST_F(DialogsWin32Test, FileDialogAnswersTheChosenPathInUtf8) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // Process id and tick count keep the folder's name apart from those of other runs, so that
  // creating it can be asserted.
  const std::wstring dir = std::wstring(temp) + L"kvr-open-" +
                           std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount64());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  // The name has a space, a letter that takes two bytes in UTF-8 and one that takes three, so a
  // path passed through a narrow code page would not compare equal.
  const std::wstring image = dir + L"\\f\u00efrmware \u4e2d.bin";
  HANDLE file = CreateFileW(image.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // It was opened with no sharing, so it has to be closed before anything else can open it.
  CloseHandle(file);

  // The user types the whole name. (Wine's dialog does not take a name typed without its
  // extension, default extension or not; docs/WINDOWS.md lists it to check on Windows.)
  const std::wstring& typed = image;
  bool typed_in = false;
  PlayUser("Open", [&](HWND box) {
    // The file name field: the combo box of the explorer-style dialog, or the plain edit.
    for (const int id : kFileNameIds) {
      // The first field that exists and takes the text wins; the style of dialog shown decides
      // which one that is.
      if (GetDlgItem(box, id) != nullptr && SetDlgItemTextW(box, id, typed.c_str())) {
        typed_in = true;
        break;
      }
    }
    Press(box, IDOK);
  });
  const std::optional<std::string> chosen = dialogs_.OpenFile("bin|*.bin", "*.bin");
  // A dialog that refuses the name stays up, perhaps with a message of its own, until the timer
  // cancels it. This check then names the cause before the missing path does.
  EXPECT_FALSE(stuck_) << "the dialog did not take the name";
  EXPECT_TRUE(typed_in);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, WideToUtf8(image));
  // The file goes first, since RemoveDirectoryW removes only an empty folder.
  EXPECT_TRUE(DeleteFileW(image.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
}

// The same Tab press is tried twice on one window, before and after AddDialogWindow. Without it
// the focus must stay on the first field, with it the focus must move to the second, so the
// registration is shown to make the difference.
TEST_F(DialogsWin32Test, TabMovesBetweenControlsOnlyInADialogWindow) {
  // A window of two edit fields, as the setup page's editors are.
  HWND window = CreateWindowExW(0, kDialogClass, L"Tab order", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10,
                                10, 300, 120, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  HWND first =
      CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER, 10, 10, 200,
                      24, window, reinterpret_cast<HMENU>(101), GetModuleHandleW(nullptr), nullptr);
  HWND second =
      CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER, 10, 40, 200,
                      24, window, reinterpret_cast<HMENU>(102), GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  SetForegroundWindow(window);
  loop_.ProcessEventsFor(100);
  for (const bool registered : {false, true}) {
    // The window stays registered from here on, so the unregistered round has to come first.
    if (registered) loop_.AddDialogWindow(window);
    SetFocus(first);
    loop_.ProcessEventsFor(0);
    ASSERT_EQ(GetFocus(), first) << registered;
    // Posted so that the key passes through the loop, which can take it for dialog navigation
    // before it is dispatched. A sent message would go straight to the edit field and skip that
    // step.
    PostMessageW(first, WM_KEYDOWN, VK_TAB, 0x000F0001);
    PostMessageW(first, WM_KEYUP, VK_TAB, static_cast<LPARAM>(0xC00F0001));
    loop_.ProcessEventsFor(100);
    EXPECT_EQ(GetFocus(), registered ? second : first) << registered;
  }
  // Taken off the loop while the handle is still valid; destroying the window then takes both edit
  // fields with it.
  loop_.RemoveDialogWindow(window);
  DestroyWindow(window);
}

// Inner spaces stay, as in "a b", and text of nothing but white space becomes empty.
TEST(TrimSpacesTest, OnlyTheWhiteSpaceAroundGoes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"192.168.1.7", "192.168.1.7"},
      {"  192.168.1.7  ", "192.168.1.7"},
      {"\t10.0.0.5 \r\n", "10.0.0.5"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {" caf\xC3\xA9 ", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpaces(c.in), c.out) << c.in;
}

// Adds an owner window, needed to see that the prompt belongs to it and disables it while open. It
// has the dialog class too, but its caption differs from the prompt's, so the search by title
// passes over it.
class TextPromptWin32Test : public DialogsWin32Test {
 protected:
  void SetUp() override {
    owner_ = CreateWindowExW(0, kDialogClass, L"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                             400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override { DestroyWindow(owner_); }

  HWND owner_ = nullptr;
};

TEST_F(TextPromptWin32Test, AnswersTheTextTypedWithoutTheSpacesAround) {
  const std::string title = "Link to address...";
  const std::string prompt = "Device address (for example 192.168.1.7):\n& <b>plain</b>";
  struct Case {
    std::wstring typed;
    std::string answer;
  };
  // Spaces alone answer an empty string, which is still an answer; only cancelling gives none.
  const Case cases[] = {
      {L"  192.168.1.7  ", "192.168.1.7"},
      {L"\t10.0.0.5", "10.0.0.5"},
      {L"caf\u00e9 \u4e2d", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {L"   ", ""},
  };
  for (const Case& c : cases) {
    std::string caption, label;
    bool owner_disabled = false, owned = false, plain = false;
    LRESULT limit = 0;
    // All of this has to be read here: the prompt's handles die with it, and the owner is disabled
    // only while it is up.
    PlayUser(title, [&](HWND box) {
      caption = WindowText(box);
      HWND label_control = GetDlgItem(box, kTextPromptLabelId);
      label = WindowText(label_control);
      plain = (GetWindowLongW(label_control, GWL_STYLE) & SS_NOPREFIX) != 0;
      owned = GetWindow(box, GW_OWNER) == owner_;
      owner_disabled = !IsWindowEnabled(owner_);
      // The limit is asked for rather than tried out, because an edit control applies it to typing
      // and not to text set by the program.
      limit = SendDlgItemMessageW(box, kTextPromptEditId, EM_GETLIMITTEXT, 0, 0);
      SetDlgItemTextW(box, kTextPromptEditId, c.typed.c_str());
      Press(box, IDOK);
    });
    const std::optional<std::string> answer = AskTextWin32(owner_, title, prompt);
    ASSERT_TRUE(acted_) << "no prompt with that caption";
    EXPECT_FALSE(stuck_);
    EXPECT_GE(ticks_, 5) << "timers ran while the prompt was up";
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(caption, title);
    EXPECT_EQ(label, prompt);
    EXPECT_TRUE(plain) << "\"&\" is shown, not taken for an accelerator";
    EXPECT_TRUE(owned);
    EXPECT_TRUE(owner_disabled) << "the prompt is modal";
    EXPECT_EQ(limit, kTextPromptMaxChars);
  }
  // The prompt must hand the owner back enabled, or the window would stay dead to the user.
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// The address is filled in before the prompt is dismissed, so that text already typed is shown not
// to leak into the answer, by the button or by closing the window.
TEST_F(TextPromptWin32Test, CancelAndCloseAnswerNothing) {
  for (const bool close : {false, true}) {
    PlayUser("Link to address...", [&](HWND box) {
      SetDlgItemTextW(box, kTextPromptEditId, L"192.168.1.7");
      if (close) {
        PostMessageW(box, WM_CLOSE, 0, 0);
      } else {
        Press(box, IDCANCEL);
      }
    });
    EXPECT_EQ(AskTextWin32(owner_, "Link to address...", "Address:"), std::nullopt) << close;
    EXPECT_TRUE(acted_);
    EXPECT_FALSE(stuck_);
  }
}

// Gives each test a fresh folder to save into. Since only an empty folder can be removed, a file
// the test did not enter in made_ makes TearDown fail.
class SaveDialogWin32Test : public DialogsWin32Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    dir_ = std::wstring(temp) + L"kvr-save-dialog-" + std::to_wstring(GetCurrentProcessId()) +
           L"-" + std::to_wstring(GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const std::wstring& file : made_) DeleteFileW(file.c_str());
    EXPECT_TRUE(RemoveDirectoryW(dir_.c_str()));
  }

  static std::string FileNameField(HWND box) {
    for (const int id : kFileNameIds) {
      if (HWND field = GetDlgItem(box, id)) return WindowText(field);
    }
    return {};
  }
  // False when neither field exists or neither takes the text, so a test can tell a missing field
  // from a refused name.
  static bool TypeFileName(HWND box, const std::wstring& name) {
    for (const int id : kFileNameIds) {
      if (GetDlgItem(box, id) != nullptr && SetDlgItemTextW(box, id, name.c_str())) return true;
    }
    return false;
  }

  std::wstring dir_;
  // Files for TearDown to delete. A path is entered before its file is created, so it is cleaned
  // up even if the test stops early.
  std::vector<std::wstring> made_;
};

TEST_F(SaveDialogWin32Test, CancelledAnswersNothingAndShowsTheDefaultName) {
  std::string field;
  PlayUser("Export list", [&](HWND box) {
    field = FileNameField(box);
    Press(box, IDCANCEL);
  });
  EXPECT_EQ(AskSavePathWin32(nullptr, "Export list", "devices.csv"), std::nullopt);
  EXPECT_TRUE(acted_) << "no save dialog with the title";
  EXPECT_EQ(field, "devices.csv");
}

TEST_F(SaveDialogWin32Test, AnswersTheChosenPathInUtf8) {
  const std::wstring path = dir_ + L"\\ger\u00e4te \u4e2d.csv";
  bool typed = false;
  PlayUser("Export list", [&](HWND box) {
    typed = TypeFileName(box, path);
    Press(box, IDOK);
  });
  const std::optional<std::string> chosen = AskSavePathWin32(nullptr, "Export list", "devices.csv");
  EXPECT_TRUE(typed);
  EXPECT_FALSE(stuck_);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, WideToUtf8(path));
  // The chosen name was new, so a file there now could only have come from the dialog.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the dialog writes nothing";
}

// PlayUser answers a single box, but here up to three follow one another under the same caption,
// so the test runs its own timer with `step` as its place in the sequence.
TEST_F(SaveDialogWin32Test, AnExistingFileIsReplacedOnlyOnceTheUserAgrees) {
  const std::wstring path = dir_ + L"\\devices.csv";
  made_.push_back(path);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);

  for (const int answer : {IDNO, IDYES}) {
    // The dialog, then its question whether to replace the file (a box of the same caption with
    // Yes and No), then, after No, the dialog again, which the test cancels.
    int step = 0;
    bool asked = false;
    timer_ = loop_.CreateTimer();
    timer_->SetInterval(20);
    int ticks = 0;
    // Refers to locals of this round, among them `step`, `ticks` and `answer`, so the timer must
    // be stopped before the round ends.
    timer_->SetCallback([&] {
      if (++ticks > 500) {  // 10 s
        CancelAllDialogs();
        timer_->Stop();
        return;
      }
      HWND box = FindDialog("Export list");
      if (box == nullptr) return;
      // The caption cannot tell the question from the dialog, so its two buttons do.
      if (GetDlgItem(box, IDYES) != nullptr && GetDlgItem(box, IDNO) != nullptr) {
        asked = true;
        Press(box, answer);
        step = 2;
        return;
      }
      // At step 1 the name is entered and nothing is pressed until the question appears. After No
      // the steps run 0, 1, 2, 3, the last press cancelling the dialog that came back; after Yes
      // they end at 2, as the dialog closes by itself.
      if (step == 0) {
        TypeFileName(box, path);
        Press(box, IDOK);
        step = 1;
      } else if (step == 2 && answer == IDNO) {
        Press(box, IDCANCEL);
        step = 3;
      }
    });
    timer_->Start();
    const std::optional<std::string> chosen =
        AskSavePathWin32(nullptr, "Export list", "devices.csv");
    timer_->Stop();
    EXPECT_TRUE(asked) << answer;
    // Giving up happens at tick 501, so this fails when the dialog was cancelled by the time limit
    // and not by the steps above.
    EXPECT_LT(ticks, 500) << answer;
    if (answer == IDYES) {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(*chosen, WideToUtf8(path));
    } else {
      EXPECT_EQ(chosen, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kvr
