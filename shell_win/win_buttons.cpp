// Radio buttons and check boxes (their checks), and the owner-drawn speed and picture buttons.

#include "shell_win/win_window.h"

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

// Keeps no copy of the checks: they live in the button windows and are read and set by messages.
// The picture buttons are painted here in full, from the item state the system passes in and from
// the bitmap that LoadPicture leaves in the control. LoadPicture therefore has to run before the
// first drawing that is to show a picture.
bool WinWindow::Checked(std::string_view name) const {
  const Control* c = Get(name);
  return c && SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// BM_SETCHECK changes one button only, so checking a radio button first clears the others with the
// same radio_group. Unchecking one touches no other and can leave the group with none checked.
void WinWindow::SetChecked(std::string_view name, bool checked) {
  Control* c = Get(name);
  if (!c) return;
  if (checked && c->desc.kind == WinControlKind::kRadio) {
    for (auto& other : controls_) {
      if (other.get() != c && other->desc.kind == WinControlKind::kRadio &&
          other->desc.radio_group == c->desc.radio_group) {
        SendMessageW(other->hwnd, BM_SETCHECK, BST_UNCHECKED, 0);
      }
    }
  }
  SendMessageW(c->hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void WinWindow::DrawPicture(Control& c, const DRAWITEMSTRUCT& di) {
  HDC dc = di.hDC;
  const RECT r = di.rcItem;
  const Rgb back = c.desc.background.value_or(style_.background);
  FillRect(dc, &r, BrushFor(back));
  const bool pressed = (di.itemState & ODS_SELECTED) != 0;
  const bool disabled = (di.itemState & ODS_DISABLED) != 0;
  int x = r.left;
  if (c.bitmap) {
    BITMAP bm{};
    GetObjectW(c.bitmap, sizeof bm, &bm);
    // A positive picture_size gives a scaled square; otherwise the bitmap is stretched over the
    // whole button. At a scale of 1, size 32 in a 100 by 40 button without text lands at x 34, top
    // 4.
    const int size_w = c.desc.picture_size > 0 ? Scale(c.desc.picture_size) : r.right - r.left;
    const int size_h = c.desc.picture_size > 0 ? Scale(c.desc.picture_size) : r.bottom - r.top;
    const int top = r.top + (r.bottom - r.top - size_h) / 2;
    if (c.desc.picture_size > 0 && c.desc.text.empty())
      x = r.left + (r.right - r.left - size_w) / 2;
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, c.bitmap);
    // The bitmap's own alpha is used, and a disabled button is further faded to 110/255, about 43
    // percent.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, static_cast<BYTE>(disabled ? 110 : 255), AC_SRC_ALPHA};
    SetStretchBltMode(dc, HALFTONE);
    GdiAlphaBlend(dc, x + (pressed ? 1 : 0), top + (pressed ? 1 : 0), size_w, size_h, mem, 0, 0,
                  bm.bmWidth, bm.bmHeight, blend);
    // The bitmap must leave the memory DC before that is deleted, since it is selected again at
    // the next drawing.
    SelectObject(mem, old);
    DeleteDC(mem);
    x += size_w + Scale(2);
  }
  if (!c.desc.text.empty()) {
    // The caption comes from the window, so later changes show; desc.text only decides whether one
    // is drawn.
    const std::wstring text = W(WindowText(c.hwnd));
    RECT tr{x, r.top, r.right, r.bottom};
    if (!c.bitmap) tr.left = r.left;
    SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, disabled ? GetSysColor(COLOR_GRAYTEXT) : Ref(c.text_color));
    HGDIOBJ old = SelectObject(dc, FontFor(c.desc.font));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &tr,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (c.bitmap ? DT_LEFT : DT_CENTER));
    SelectObject(dc, old);
  }
  // Flat: a frame only while pressed.
  if (pressed) DrawEdge(dc, const_cast<RECT*>(&r), BDR_SUNKENOUTER, BF_RECT);
  // The keyboard's place, as on the other controls (Tab reaches the picture buttons).
  if ((di.itemState & ODS_FOCUS) && !(di.itemState & ODS_NOFOCUSRECT)) {
    RECT focus = r;
    InflateRect(&focus, -1, -1);
    ::SetTextColor(dc, RGB(0, 0, 0));
    SetBkColor(dc, RGB(255, 255, 255));
    DrawFocusRect(dc, &focus);
  }
}

void WinWindow::LoadPicture(Control& c) {
  if (!c.desc.picture.empty()) {
    // A DIB section keeps the bitmap's own pixel format, and so the alpha channel DrawPicture
    // blends with. If loading fails the bitmap is null and DrawPicture draws the text alone.
    c.bitmap = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), W(c.desc.picture).c_str(),
                                               IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  }
}

}  // namespace kvr
