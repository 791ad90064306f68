// Status bars: panel texts, the kept simple text and the panels painted on a background of their
// own.

#include "shell_win/win_window.h"

#include <commctrl.h>

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

std::string WinWindow::PanelText(std::string_view bar, int panel) const {
  const Control* c = Get(bar);
  if (!c || panel < 0 || panel >= static_cast<int>(c->panel_texts.size())) return {};
  return c->panel_texts[static_cast<size_t>(panel)];
}

void WinWindow::SetPanelText(std::string_view bar, int panel, std::string_view text) {
  Control* c = Get(bar);
  if (!c || panel < 0 || panel >= static_cast<int>(c->panel_texts.size())) return;
  c->panel_texts[static_cast<size_t>(panel)] = std::string(text);
  // SBT_NOTABPARSING: a tab in the text is text, not alignment.
  SendMessageW(c->hwnd, SB_SETTEXTW, static_cast<WPARAM>(panel) | SBT_NOTABPARSING,
               reinterpret_cast<LPARAM>(W(text).c_str()));
}

void WinWindow::SetSimpleText(std::string_view bar, std::string_view text) {
  // Kept, but not shown while the bar shows panels.
  if (Control* c = Get(bar)) c->simple_text = std::string(text);
}

std::string WinWindow::SimpleText(std::string_view bar) const {
  const Control* c = Get(bar);
  return c ? c->simple_text : std::string();
}

void WinWindow::PaintStatusPanels(Control& c) {
  HDC dc = GetDC(c.hwnd);
  HGDIOBJ old_font =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c.hwnd, WM_GETFONT, 0, 0)));
  SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  RECT all{};
  GetClientRect(c.hwnd, &all);
  for (size_t i = 0; i < c.panel_texts.size(); ++i) {
    RECT r{};
    if (!SendMessageW(c.hwnd, SB_GETRECT, i, reinterpret_cast<LPARAM>(&r))) continue;
    if (r.right < 0 || r.right > all.right) r.right = all.right;
    InflateRect(&r, -1, -1);
    FillRect(dc, &r, BrushFor(*c.desc.background));
    RECT text_box = r;
    text_box.left += Scale(2);
    const std::wstring text = W(c.panel_texts[i]);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &text_box,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
  SelectObject(dc, old_font);
  ReleaseDC(c.hwnd, dc);
}

void WinWindow::SetUpStatusBar(Control& c) {
  c.panel_texts.assign(c.desc.panels.size(), "");
  if (c.desc.background) {
    // A themed status bar ignores its background colour: its panels are painted over by
    // PaintStatusPanels as well.
    SendMessageW(c.hwnd, SB_SETBKCOLOR, 0, static_cast<LPARAM>(Ref(*c.desc.background)));
    Subclass(c);
  }
}

void WinWindow::PlaceStatusBar(Control& c, int height) {
  std::vector<int> edges;
  int x = 0;
  for (size_t i = 0; i < c.desc.panels.size(); ++i) {
    x += Scale(c.desc.panels[i]);
    edges.push_back(i + 1 == c.desc.panels.size() ? -1 : x);
  }
  SendMessageW(c.hwnd, SB_SETPARTS, edges.size(), reinterpret_cast<LPARAM>(edges.data()));
  SendMessageW(c.hwnd, SB_SETMINHEIGHT, static_cast<WPARAM>(height), 0);
  for (size_t i = 0; i < c.panel_texts.size(); ++i) {
    SendMessageW(c.hwnd, SB_SETTEXTW, i, reinterpret_cast<LPARAM>(W(c.panel_texts[i]).c_str()));
  }
}

}  // namespace kvr
