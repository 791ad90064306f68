// The text grid: a report list view whose header shows row 0, its cells, current cell, header
// clicks and double-clicks, context menu, notifications and custom drawing.

#include "shell_win/win_window.h"

#include <commctrl.h>

#include <algorithm>

#include "shell_win/win_window_control.h"

namespace kvr {

using namespace win_window_detail;

void WinWindow::WatchHeader(Control& c) {
  HWND header = ListView_GetHeader(c.hwnd);
  if (!header || c.header_base_proc) return;
  SetPropW(header, L"KvrHeaderOf", &c);
  c.header_base_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(header, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WinWindow::HeaderProc)));
}

LRESULT CALLBACK WinWindow::HeaderProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* c = static_cast<Control*>(GetPropW(hwnd, L"KvrHeaderOf"));
  if (!c || !c->header_base_proc) return DefWindowProcW(hwnd, msg, wp, lp);
  const WNDPROC base = c->header_base_proc;
  if (msg == WM_NCDESTROY) {
    RemovePropW(hwnd, L"KvrHeaderOf");
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base));
    c->header_base_proc = nullptr;
    return CallWindowProcW(base, hwnd, msg, wp, lp);
  }
  const LRESULT result = CallWindowProcW(base, hwnd, msg, wp, lp);
  if (msg == WM_PAINT && c->owner) c->owner->PaintHeaderCells(*c, hwnd);
  // A double-click on the header row is the grid's double-click: the current cell stays as it
  // was and the action applies to it.
  if (msg == WM_LBUTTONDBLCLK && c->on_double_click) c->on_double_click();
  return result;
}

LRESULT WinWindow::OnContextMenuMessage(HWND from, LPARAM lp) {
  Control* c = ById(GetDlgCtrlID(from));
  if (!c || c->hwnd != from || !c->on_context_menu) {
    return DefWindowProcW(hwnd_, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(from), lp);
  }
  POINT screen{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  int row = 0;
  if (lp == -1) {
    // From the keyboard: the current row, at its place.
    row = c->current_row < static_cast<int>(c->cells.size()) ? c->current_row : 0;
    RECT r{};
    r.left = LVIR_BOUNDS;
    if (row < 1 || !SendMessageW(c->hwnd, LVM_GETITEMRECT, static_cast<WPARAM>(row - 1),
                                 reinterpret_cast<LPARAM>(&r))) {
      r = RECT{0, 0, 0, 0};
    }
    screen = POINT{r.left + Scale(8), r.top + Scale(8)};
    ClientToScreen(c->hwnd, &screen);
  } else {
    POINT client = screen;
    ScreenToClient(c->hwnd, &client);
    int col = 0;
    if (!CellAt(c->hwnd, client, &col, &row)) row = 0;
  }
  c->on_context_menu(row, screen);
  return 0;
}

int WinWindow::RowCount(std::string_view grid) const {
  const Control* c = Get(grid);
  return c ? static_cast<int>(c->cells.size()) : 0;
}

void WinWindow::SetRowCount(std::string_view grid, int rows) {
  Control* c = Get(grid);
  if (!c) return;
  rows = std::max(rows, 1);  // the header row stays
  c->cells.resize(static_cast<size_t>(rows), std::vector<std::string>(c->desc.columns.size()));
  ListView_SetItemCountEx(c->hwnd, rows - 1, LVSICF_NOSCROLL);
  c->current_row = std::clamp(c->current_row, 1, std::max(rows - 1, 1));
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

std::string WinWindow::Cell(std::string_view grid, int col, int row) const {
  const Control* c = Get(grid);
  if (!c || row < 0 || row >= static_cast<int>(c->cells.size()) || col < 0 ||
      col >= static_cast<int>(c->desc.columns.size())) {
    return {};
  }
  return c->cells[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

void WinWindow::SetCell(std::string_view grid, int col, int row, std::string_view text) {
  Control* c = Get(grid);
  if (!c || row < 0 || row >= static_cast<int>(c->cells.size()) || col < 0 ||
      col >= static_cast<int>(c->desc.columns.size())) {
    return;
  }
  c->cells[static_cast<size_t>(row)][static_cast<size_t>(col)] = std::string(text);
  if (row == 0) {
    SyncGridHeader(*c);
  } else {
    ListView_RedrawItems(c->hwnd, row - 1, row - 1);
  }
}

void WinWindow::SyncGridHeader(Control& c) {
  // Set on the header control itself: the list view keeps its first column left-aligned and may
  // reset a column's format when only its text is set. Every header text is centred.
  HWND header = ListView_GetHeader(c.hwnd);
  for (size_t i = 0; i < c.desc.columns.size(); ++i) {
    std::wstring text = W(c.cells[0][i]);
    HDITEMW item{};
    item.mask = HDI_TEXT | HDI_FORMAT;
    item.fmt = HDF_STRING | HDF_CENTER;
    item.pszText = text.data();
    if (header) SendMessageW(header, HDM_SETITEMW, i, reinterpret_cast<LPARAM>(&item));
  }
  if (header) InvalidateRect(header, nullptr, TRUE);
}

int WinWindow::CurrentCol(std::string_view grid) const {
  const Control* c = Get(grid);
  return c ? c->current_col : -1;
}

int WinWindow::CurrentRow(std::string_view grid) const {
  const Control* c = Get(grid);
  return c ? c->current_row : -1;
}

void WinWindow::SetCurrentCell(std::string_view grid, int col, int row) {
  Control* c = Get(grid);
  if (!c || row < 1 || row >= static_cast<int>(c->cells.size()) || col < 0 ||
      col >= static_cast<int>(c->desc.columns.size())) {
    return;
  }
  c->current_col = col;
  c->current_row = row;
  // The list view's focus item follows, so that the arrow keys go on from this row.
  ListView_SetItemState(c->hwnd, row - 1, LVIS_FOCUSED, LVIS_FOCUSED);
  InvalidateRect(c->hwnd, nullptr, TRUE);
}

LRESULT WinWindow::OnNotify(NMHDR* hdr) {
  Control* c = ById(static_cast<int>(hdr->idFrom));
  if (!c || c->desc.kind != WinControlKind::kGrid) {
    return DefWindowProcW(hwnd_, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr));
  }
  switch (hdr->code) {
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(hdr);
      if (info->item.mask & LVIF_TEXT) {
        const int row = info->item.iItem + 1;
        const int col = info->item.iSubItem;
        disp_buffer_ = W(Cell(c->desc.name, col, row));
        // The list view copies at most cchTextMax characters.
        info->item.pszText = disp_buffer_.data();
      }
      return 0;
    }
    case NM_CLICK:
    case NM_DBLCLK: {
      const auto* act = reinterpret_cast<NMITEMACTIVATE*>(hdr);
      int col = 0;
      int row = 0;
      if (CellAt(c->hwnd, act->ptAction, &col, &row)) SetCurrentCell(c->desc.name, col, row);
      if (hdr->code == NM_DBLCLK && c->on_double_click) c->on_double_click();
      return 0;
    }
    case NM_CUSTOMDRAW:
      return OnGridCustomDraw(*c, reinterpret_cast<NMLVCUSTOMDRAW*>(hdr));
    case LVN_COLUMNCLICK:
      if (c->on_header_click) c->on_header_click(reinterpret_cast<NMLISTVIEW*>(hdr)->iSubItem);
      return 0;
    case LVN_ITEMCHANGED: {
      // The keyboard moves the list view's focus item: that row becomes the current one.
      const auto* change = reinterpret_cast<NMLISTVIEW*>(hdr);
      const bool focused =
          (change->uNewState & LVIS_FOCUSED) && !(change->uOldState & LVIS_FOCUSED);
      const int row = change->iItem + 1;
      if (focused && row >= 1 && row < static_cast<int>(c->cells.size()) && row != c->current_row) {
        c->current_row = row;
        InvalidateRect(c->hwnd, nullptr, TRUE);
      }
      return 0;
    }
    case NM_RETURN:
      if (c->on_enter) c->on_enter();
      return 0;
    default:
      break;
  }
  return 0;
}

LRESULT WinWindow::OnGridCustomDraw(Control& c, NMLVCUSTOMDRAW* cd) {
  switch (cd->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      const int row = static_cast<int>(cd->nmcd.dwItemSpec) + 1;
      const int col = cd->iSubItem;
      const CellStyle style = cell_style_ ? cell_style_(col, row) : CellStyle{};
      if (style.custom_colors) {
        cd->clrText = Ref(style.text);
        cd->clrTextBk = style.header_menu_color ? GetSysColor(COLOR_MENU) : Ref(style.background);
      } else if (row == c.current_row && col == c.current_col && GetFocus() == c.hwnd) {
        cd->clrText = GetSysColor(COLOR_HIGHLIGHTTEXT);
        cd->clrTextBk = GetSysColor(COLOR_HIGHLIGHT);
      } else {
        cd->clrText = GetSysColor(COLOR_WINDOWTEXT);
        cd->clrTextBk = GetSysColor(COLOR_WINDOW);
      }
      // Every cell's text is centred in its column, 2 pixels below the cell's top; the list view
      // itself would keep the first column left-aligned.
      RECT cell{};
      cell.top = col;
      cell.left = col == 0 ? LVIR_LABEL : LVIR_BOUNDS;
      if (!SendMessageW(c.hwnd, LVM_GETSUBITEMRECT, cd->nmcd.dwItemSpec,
                        reinterpret_cast<LPARAM>(&cell))) {
        return CDRF_NEWFONT;
      }
      HDC dc = cd->nmcd.hdc;
      const std::wstring text = W(Cell(c.desc.name, col, row));
      const UINT old_align = SetTextAlign(dc, TA_CENTER | TA_TOP);
      const COLORREF old_text = ::SetTextColor(dc, cd->clrText);
      const COLORREF old_back = SetBkColor(dc, cd->clrTextBk);
      RECT inside = cell;
      inside.bottom -= 1;  // the grid line below the row stays
      ExtTextOutW(dc, cell.left + (cell.right - cell.left) / 2, cell.top + Scale(2),
                  ETO_CLIPPED | ETO_OPAQUE, &inside, text.c_str(), static_cast<UINT>(text.size()),
                  nullptr);
      SetBkColor(dc, old_back);
      ::SetTextColor(dc, old_text);
      SetTextAlign(dc, old_align);
      return CDRF_SKIPDEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

void WinWindow::PaintHeaderCells(Control& c, HWND header) {
  // Header cells with colours of their own ("Setup" on the menu colour) are drawn over the
  // header's own look, inside its edges.
  if (!cell_style_) return;
  HDC dc = GetDC(header);
  HGDIOBJ old_font =
      SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
  SetBkMode(dc, TRANSPARENT);
  for (size_t i = 0; i < c.desc.columns.size(); ++i) {
    const CellStyle style = cell_style_(static_cast<int>(i), 0);
    if (!style.custom_colors) continue;
    RECT r{};
    if (!SendMessageW(header, HDM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r))) continue;
    InflateRect(&r, -1, -1);
    r.right -= 1;
    r.bottom -= 1;
    HBRUSH brush =
        style.header_menu_color ? GetSysColorBrush(COLOR_MENU) : BrushFor(style.background);
    FillRect(dc, &r, brush);
    ::SetTextColor(dc, Ref(style.text));
    const std::wstring text = W(c.cells[0][i]);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  }
  SelectObject(dc, old_font);
  ReleaseDC(header, dc);
}

void WinWindow::SetUpGrid(Control& c) {
  ListView_SetExtendedListViewStyle(c.hwnd, LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
  for (size_t i = 0; i < c.desc.columns.size(); ++i) {
    LVCOLUMNW col{};
    col.mask = LVCF_WIDTH | LVCF_TEXT | LVCF_FMT;
    col.fmt = LVCFMT_CENTER;
    col.cx = c.desc.columns[i];
    col.pszText = const_cast<wchar_t*>(L"");
    // The first column of a list view is always left-aligned; an empty zero column is not
    // used, so every layout column can be centred.
    SendMessageW(c.hwnd, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&col));
  }
  c.cells.assign(1, std::vector<std::string>(c.desc.columns.size()));
  WatchHeader(c);
}

void WinWindow::PlaceGrid(Control& c) {
  for (size_t i = 0; i < c.desc.columns.size(); ++i) {
    ListView_SetColumnWidth(c.hwnd, static_cast<int>(i), Scale(c.desc.columns[i]));
  }
  // A small image list sets the height of the rows; the grid line below a row adds one.
  if (c.row_sizer) ImageList_Destroy(c.row_sizer);
  c.row_sizer = ImageList_Create(1, std::max(Scale(c.desc.row_height) - 1, 1), ILC_COLOR, 1, 0);
  ListView_SetImageList(c.hwnd, c.row_sizer, LVSIL_SMALL);
}

}  // namespace kvr
