// The progress gauge: maximum, position, colour, and its own painting (no border, the bar and its
// percentage).

#include "shell_win/win_window.h"

#include <commctrl.h>

#include <algorithm>

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

namespace {

// Keeps each gauge's 64-bit maximum and position in its Control and derives two things from them:
// a position of 0 to 1000 for the progress bar control, and the bar and percentage that PaintGauge
// draws. The setters store the value, update the control and invalidate it, so the next paint
// shows the change. SetUpGauge must give the control the same range that SetGaugePos scales to.
constexpr int kRadioRange = 1000;  // gauges draw 0..this

}  // namespace

void WinWindow::SetGaugeMax(std::string_view gauge, int64_t max) {
  Control* c = Get(gauge);
  if (!c) return;
  c->gauge_max = max;
  // The stored position is scaled again, as the same position is another share of the new maximum.
  SetGaugePos(gauge, c->gauge_pos);
}

void WinWindow::SetGaugePos(std::string_view gauge, int64_t pos) {
  Control* c = Get(gauge);
  if (!c) return;
  // Stored as given, even out of range: a position of 450 set before the maximum grows from 300 to
  // 900 then shows as half.
  c->gauge_pos = pos;
  int64_t scaled = 0;
  if (c->gauge_max > 0) {
    // With maximum 300, position 100 gives 0 * 1000 + 100 * 1000 / 300 = 333, and 450 is clamped
    // to 300 and gives 1000.
    const int64_t clamped = std::clamp<int64_t>(pos, 0, c->gauge_max);
    // Split to stay inside 64 bits for any maximum.
    scaled = clamped / c->gauge_max * kRadioRange +
             (clamped % c->gauge_max) * kRadioRange / c->gauge_max;
  }
  SendMessageW(c->hwnd, PBM_SETPOS, static_cast<WPARAM>(scaled), 0);
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

void WinWindow::SetGaugeColor(std::string_view gauge, Rgb color) {
  if (Control* c = Get(gauge)) {
    c->text_color = color;
    SendMessageW(c->hwnd, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(Ref(color)));
    InvalidateRect(c->hwnd, nullptr, TRUE);
  }
}

int64_t WinWindow::GaugeMax(std::string_view gauge) const {
  const Control* c = Get(gauge);
  return c ? c->gauge_max : 0;
}

int64_t WinWindow::GaugePos(std::string_view gauge) const {
  const Control* c = Get(gauge);
  return c ? c->gauge_pos : 0;
}

void WinWindow::PaintGauge(Control& c, HDC dc) {
  RECT r{};
  GetClientRect(c.hwnd, &r);
  FillRect(dc, &r, BrushFor(Rgb{255, 255, 255}));
  const int64_t max = c.gauge_max;
  // std::clamp needs an upper bound no lower than the lower one, hence the guard against a
  // negative maximum.
  const int64_t pos = std::clamp<int64_t>(c.gauge_pos, 0, std::max<int64_t>(max, 0));
  const int width = r.right - r.left;
  // Floating point keeps width times position from overflowing 64 bits.
  const int filled = max > 0 ? static_cast<int>(static_cast<long double>(width) * pos / max) : 0;
  RECT bar{r.left, r.top, r.left + filled, r.bottom};
  FillRect(dc, &bar, BrushFor(c.text_color));
  // The percentage reads in the bar colour over the empty part and in white over the filled one.
  const int percent = max > 0 ? static_cast<int>(pos * 100 / max) : 0;
  // The percentage is cut, not rounded: 299 of 300 reads 99%.
  const std::wstring text = std::to_wstring(percent) + L"%";
  HGDIOBJ old_font = SelectObject(dc, FontFor(c.desc.font));
  SetBkMode(dc, TRANSPARENT);
  // The same text is drawn twice in the same place, clipped to either side of the bar's end, so a
  // digit across that end shows both colours. Clipping only ever narrows, so the first clip must
  // be undone before the second is set.
  const int saved = SaveDC(dc);
  RECT empty{r.left + filled, r.top, r.right, r.bottom};
  IntersectClipRect(dc, empty.left, empty.top, empty.right, empty.bottom);
  ::SetTextColor(dc, Ref(c.text_color));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  RestoreDC(dc, saved);
  const int saved2 = SaveDC(dc);
  IntersectClipRect(dc, bar.left, bar.top, bar.right, bar.bottom);
  ::SetTextColor(dc, RGB(255, 255, 255));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  RestoreDC(dc, saved2);
  SelectObject(dc, old_font);
}

void WinWindow::SetUpGauge(Control& c) {
  SendMessageW(c.hwnd, PBM_SETRANGE32, 0, kRadioRange);
  // No border; the bar and its percentage are drawn by PaintGauge.
  SetWindowLongPtrW(c.hwnd, GWL_EXSTYLE,
                    GetWindowLongPtrW(c.hwnd, GWL_EXSTYLE) &
                        ~static_cast<LONG_PTR>(WS_EX_STATICEDGE | WS_EX_CLIENTEDGE));
  SetWindowLongPtrW(c.hwnd, GWL_STYLE,
                    GetWindowLongPtrW(c.hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_BORDER));
  // SWP_FRAMECHANGED makes the system work out the frame again; without it the removed borders
  // could stay in view.
  SetWindowPos(c.hwnd, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  Subclass(c);
}

}  // namespace kvr
