#pragma once
// A top-level window of fixed-pixel layout built from standard Win32 controls, each registered
// under its layout name ("Label4", "StatusBar2", "StringGrid1"). Places and font sizes are 96-dpi
// pixels; the window scales them to its monitor's DPI and again when it moves to another monitor.
// Every text is UTF-8 and shown as plain text.

#include <windows.h>
// Needs windows.h first.
#include <commctrl.h>
// The Dialogs port has a member named as windows.h's MessageBox macro.
#undef MessageBox

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "discovery/scanner.h"
#include "runtime/form_view.h"

namespace kvr {

enum class WinControlKind {
  kLabel,  // sized to its text unless given a size
  kEdit,
  kKeyEdit,  // an edit that masks its text
  kCombo,    // editable drop-down list
  kButton,   // a flat speed button: caption and/or picture
  kPicture,  // an image clicked like a button
  kRadio,
  kCheck,
  kGroup,
  kPanel,  // a raised panel in the light 3-D grey
  kGrid,   // the text grid: a report list view, row 0 in its header
  kStatusBar,
  kGauge,
  kMemo,  // the hidden debug log
};

struct WinFont {
  std::string family = "Tahoma";
  int pixel_size = 11;
  bool bold = false;
  bool operator<(const WinFont& o) const {
    return std::tie(family, pixel_size, bold) < std::tie(o.family, o.pixel_size, o.bold);
  }
};

struct WinControlDesc {
  std::string name;
  WinControlKind kind = WinControlKind::kLabel;
  RECT place{};  // client coordinates at 96 dpi; a label sized to its text needs only the corner
  std::string text;
  WinFont font;
  std::string hint;
  bool auto_size = false;  // labels: sized to their text
  bool checked = false;    // radio buttons and check boxes
  bool enabled = true;
  int radio_group = 0;            // radio buttons of one group exclude each other
  std::optional<Rgb> text_color;  // the control's own text colour
  std::optional<Rgb> background;  // the control's own background; the window's otherwise
  std::string picture;            // resource name of the picture (kButton, kPicture)
  int picture_size = 0;           // drawn size of a button's picture at 96 dpi
  std::vector<int> panels;        // status bar panel widths; the last reaches the right edge
  std::vector<int> columns;       // grid column widths
  int row_height = 18;            // grid rows at 96 dpi
};

class WinWindow {
 public:
  struct Style {
    std::string caption;
    int client_width = 0;
    int client_height = 0;
    bool maximize_box = true;
    HWND owner = nullptr;
    Rgb background{255, 255, 255};
  };

  explicit WinWindow(Style style);
  ~WinWindow();
  WinWindow(const WinWindow&) = delete;
  WinWindow& operator=(const WinWindow&) = delete;

  // Creates a control; controls created first lie under later ones where they overlap.
  void Add(WinControlDesc desc);
  // Lays out every control for the window's DPI; call once all controls exist.
  void Finish();

  HWND Handle() const { return hwnd_; }
  // The window's tooltip control, which holds the controls' hints.
  HWND Tooltips() const { return tooltip_; }
  int Dpi() const { return dpi_; }
  // The control's window, or nullptr when the window has no control of that name.
  HWND Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  WinControlKind KindOf(std::string_view name) const;
  std::vector<std::string> ControlNames() const;

  // Handlers. A click on a button, picture, check box or radio button.
  void OnClick(std::string_view name, std::function<void()> handler);
  // A choice from a combo box's list or an edit of its text.
  void OnChange(std::string_view name, std::function<void()> handler);
  // A double-click anywhere in the grid (a device cell becomes current first).
  void OnDoubleClick(std::string_view grid, std::function<void()> handler);
  // Each time the window becomes the active window.
  void OnActivate(std::function<void()> handler) { on_activate_ = std::move(handler); }
  // The title bar's close; the window hides itself (the program ends with the scanner window).
  void OnClose(std::function<void()> handler) { on_close_ = std::move(handler); }
  void SetCellStyleSource(std::function<CellStyle(int col, int row)> source) {
    cell_style_ = std::move(source);
  }
  // A click on a grid's column header.
  void OnHeaderClick(std::string_view grid, std::function<void(int col)> handler);
  // Ctrl+C while the control has the keyboard focus.
  void OnCopy(std::string_view name, std::function<void()> handler);
  // The context menu asked over a grid (right button, the menu key or Shift+F10): the row under
  // the mouse (the current row from the keyboard; 0 where there is no row) and the screen point.
  void OnContextMenu(std::string_view grid, std::function<void(int row, POINT screen)> handler);
  // Enter in an edit (or the combo box's edit) or on a grid's row.
  void OnEnter(std::string_view name, std::function<void()> handler);
  // A hint worked out as the mouse moves over the control; over a grid, for the cell under the
  // mouse (col and row -1 elsewhere). An empty answer leaves the control's own hint.
  void SetHintSource(std::string_view name, std::function<std::string(int col, int row)> source);
  // The hint the control shows now, and the one it takes when the mouse is at `client` (pixels of
  // the control's client area), as a mouse move there brings it up to date.
  std::string ShownHint(std::string_view name) const;
  void MouseMovedTo(std::string_view name, POINT client);
  // Tab (and Shift+Tab) walks these controls in this order: each becomes a tab stop, and the
  // stacking order follows, with controls that lay over them and overlap them kept on top.
  void SetTabOrder(const std::vector<std::string>& names);

  // Control state, by name.
  std::string Text(std::string_view name) const;
  void SetText(std::string_view name, std::string_view text);
  void SetTextColor(std::string_view name, Rgb color);
  Rgb TextColor(std::string_view name) const;
  bool Checked(std::string_view name) const;
  void SetChecked(std::string_view name, bool checked);
  std::string PanelText(std::string_view bar, int panel) const;
  void SetPanelText(std::string_view bar, int panel, std::string_view text);
  void SetSimpleText(std::string_view bar, std::string_view text);
  std::string SimpleText(std::string_view bar) const;
  void SetItems(std::string_view combo, const std::vector<std::string>& items);
  std::vector<std::string> Items(std::string_view combo) const;
  // Makes item `index` the chosen one, as a choice from the list does (no change handler runs).
  void ChooseItem(std::string_view combo, int index);
  int ItemIndex(std::string_view combo) const;
  int RowCount(std::string_view grid) const;
  void SetRowCount(std::string_view grid, int rows);
  std::string Cell(std::string_view grid, int col, int row) const;
  void SetCell(std::string_view grid, int col, int row, std::string_view text);
  int CurrentCol(std::string_view grid) const;
  int CurrentRow(std::string_view grid) const;
  // Makes a device cell current, as a click on it does.
  void SetCurrentCell(std::string_view grid, int col, int row);
  void SetGaugeMax(std::string_view gauge, int64_t max);
  void SetGaugePos(std::string_view gauge, int64_t pos);
  void SetGaugeColor(std::string_view gauge, Rgb color);
  int64_t GaugeMax(std::string_view gauge) const;
  int64_t GaugePos(std::string_view gauge) const;
  // The place of a control in client pixels at 96 dpi (what the layout asked for).
  RECT LayoutPlace(std::string_view name) const;
  std::string Hint(std::string_view name) const;
  void Repaint();
  // Appends a line to the debug log control (bounded).
  void AppendLine(std::string_view memo, std::string_view line);

  // Re-lays out the window for another DPI (WM_DPICHANGED does this by itself).
  void ApplyDpi(int dpi);

 private:
  struct Control;
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  Control* Get(std::string_view name) const;
  Control* ById(int id) const;
  HFONT FontFor(const WinFont& font);
  int Scale(int v) const;
  void Place(Control& c);
  void FitLabel(Control& c);
  void SyncGridHeader(Control& c);
  LRESULT OnNotify(NMHDR* hdr);
  LRESULT OnGridCustomDraw(Control& c, NMLVCUSTOMDRAW* cd);
  void DrawPicture(Control& c, const DRAWITEMSTRUCT& di);
  HBRUSH BrushFor(Rgb color);
  static LRESULT CALLBACK ControlProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK HeaderProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  // The progress gauge as the layout draws it: no border, the bar and its percentage.
  void PaintGauge(Control& c, HDC dc);
  void PaintHeaderCells(Control& c, HWND header);
  void PaintStatusPanels(Control& c);
  // Each kind's own part of making and placing a control (win_<kind>.cpp).
  void SetUpGrid(Control& c);
  void PlaceGrid(Control& c);
  void SetUpStatusBar(Control& c);
  void PlaceStatusBar(Control& c, int height);
  void SetUpGauge(Control& c);
  void SetUpMemo(Control& c);
  void LoadPicture(Control& c);
  void SelectItemOfText(Control& c, std::string_view text);
  void OnComboCommand(Control& c, int code);
  // Passes double-clicks on a grid's header control to the grid's double-click handler.
  void WatchHeader(Control& c);
  void Subclass(Control& c);
  void UpdateHint(Control& c, POINT client);
  void AddTool(HWND target, const std::string& text);
  LRESULT OnContextMenuMessage(HWND from, LPARAM lp);
  bool EnterPressed();

  Style style_;
  HWND hwnd_ = nullptr;
  HWND tooltip_ = nullptr;
  int dpi_ = 96;
  int next_id_ = 100;
  std::vector<std::unique_ptr<Control>> controls_;
  std::map<WinFont, HFONT> fonts_;
  std::map<uint32_t, HBRUSH> brushes_;
  std::wstring disp_buffer_;
  std::function<void()> on_activate_;
  std::function<void()> on_close_;
  std::function<CellStyle(int, int)> cell_style_;
};

// Makes the process per-monitor DPI aware where the system offers it (before any window exists).
void EnablePerMonitorDpiAwareness();

// Shows a popup menu of `texts` (an empty text is a separator) at `screen` over `owner` and
// returns the index of the chosen entry, or -1 when none was chosen.
int ShowPopupMenu(HWND owner, const std::vector<std::string>& texts, POINT screen);
// The menu ShowPopupMenu shows, for tests to read (the caller destroys it). Entry i has id i + 1.
HMENU BuildPopupMenu(const std::vector<std::string>& texts);

}  // namespace kvr
