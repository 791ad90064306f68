#include "shell_win/dialogs_win32.h"

#include <commdlg.h>

#include <vector>

#include "runtime/text_win.h"

namespace kvr {

UINT MessageBoxStyle(Buttons buttons, Icon icon) {
  UINT style = buttons == Buttons::kYesNo ? (MB_YESNO | MB_DEFBUTTON1) : MB_OK;
  switch (icon) {
    case Icon::kError:
      style |= MB_ICONERROR;
      break;
    case Icon::kInformation:
      style |= MB_ICONINFORMATION;
      break;
    case Icon::kQuestion:
      style |= MB_ICONQUESTION;
      break;
    case Icon::kNone:
      break;
  }
  return style;
}

Answer AnswerFor(int result, Buttons buttons) {
  if (buttons == Buttons::kOk) return Answer::kOk;
  // Only an explicit Yes proceeds.
  return result == IDYES ? Answer::kYes : Answer::kNo;
}

std::wstring OpenFileFilter(std::string_view filter) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::wstring out;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty() || parts[i + 1].empty()) continue;  // an empty string ends the list
    out += Utf8ToWide(parts[i]);
    out += L'\0';
    out += Utf8ToWide(parts[i + 1]);
    out += L'\0';
  }
  out += L'\0';
  return out;
}

std::wstring DefaultExtension(std::string_view default_ext) {
  while (!default_ext.empty() && (default_ext.front() == '*' || default_ext.front() == '.')) {
    default_ext.remove_prefix(1);
  }
  return Utf8ToWide(default_ext);
}

Answer DialogsWin32::MessageBox(const std::string& text, const std::string& title, Buttons buttons,
                                Icon icon) {
  // MessageBoxW shows its text as plain text, whatever a device put into it.
  const int result = MessageBoxW(owner_, Utf8ToWide(text).c_str(), Utf8ToWide(title).c_str(),
                                 MessageBoxStyle(buttons, icon));
  return AnswerFor(result, buttons);
}

void DialogsWin32::ShowError(const std::string& text) {
  MessageBoxW(owner_, Utf8ToWide(text).c_str(), Utf8ToWide(kApplicationTitleWin32).c_str(),
              MessageBoxStyle(Buttons::kOk, Icon::kError));
}

std::optional<std::string> DialogsWin32::OpenFile(const std::string& filter,
                                                  const std::string& default_ext) {
  const std::wstring filters = OpenFileFilter(filter);
  const std::wstring extension = DefaultExtension(default_ext);
  // Long paths are allowed for; the dialog answers FNERR_BUFFERTOOSMALL beyond this.
  std::vector<wchar_t> path(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner_;
  dialog.lpstrFilter = filters.size() > 1 ? filters.c_str() : nullptr;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = path.data();
  dialog.nMaxFile = static_cast<DWORD>(path.size());
  dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
  dialog.Flags =
      OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  return WideToUtf8(path.data());
}

}  // namespace kvr
