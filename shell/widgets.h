#pragma once
// The controls the two windows need beyond Qt's own: picture buttons, status bars with panels, the
// progress gauge and the device grid. All texts are drawn as plain text.

#include <QAbstractButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "discovery/scanner.h"

class QSvgRenderer;

namespace kvr {

// An image that is clicked like a button. The picture is an SVG drawn to the button's size, so it
// stays sharp at any scale factor.
class PictureButton : public QAbstractButton {
 public:
  PictureButton(const QString& svg_resource, QWidget* parent);
  QString Picture() const { return picture_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString picture_;
  QSvgRenderer* renderer_;
};

// A status bar split into panels of fixed widths; the last panel reaches the right edge. The
// simple text is kept but, as long as the bar shows panels, not displayed.
class StatusBar : public QWidget {
 public:
  StatusBar(std::vector<int> panel_widths, QWidget* parent);
  int PanelCount() const { return static_cast<int>(widths_.size()); }
  int PanelWidth(int panel) const;
  QString PanelText(int panel) const;
  void SetPanelText(int panel, const QString& text);
  QString SimpleText() const { return simple_text_; }
  void SetSimpleText(const QString& text) { simple_text_ = text; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<int> widths_;
  std::vector<QString> texts_;
  QString simple_text_;
};

// A flat progress bar with the percentage in its middle. Maximum and position are 64-bit so that
// transfers of any length need no scaling by the caller.
class Gauge : public QWidget {
 public:
  explicit Gauge(QWidget* parent);
  int64_t Maximum() const { return max_; }
  int64_t Position() const { return pos_; }
  void SetMaximum(int64_t max);
  void SetPosition(int64_t pos);
  QColor ForeColor() const { return fore_; }
  void SetForeColor(const QColor& color);
  // 0..100, rounded down; 0 while the maximum is not positive.
  int Percent() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int64_t max_ = 100;
  int64_t pos_ = 0;
  QColor fore_ = Qt::black;
};

// A text grid whose first rows are its header ("fixed") rows: they cannot become current, show the
// grid's header colours and stay in place while the other rows scroll. Cells are never edited in
// place. Column widths can be dragged in the header row.
class TextGrid : public QTableWidget {
 public:
  TextGrid(int fixed_rows, QWidget* parent);
  int FixedRows() const { return fixed_rows_; }
  QString CellText(int col, int row) const;
  void SetCellText(int col, int row, const QString& text);
  // A double-click anywhere in the grid. A device cell becomes current first; a double-click on a
  // header row leaves the current cell as it was.
  void SetDoubleClickHandler(std::function<void()> handler) {
    on_double_click_ = std::move(handler);
  }
  // A click (press and release, no column drag) on a header cell.
  void SetHeaderClickHandler(std::function<void(int col)> handler) {
    on_header_click_ = std::move(handler);
  }
  // Enter or Return while the grid has the focus, with the current row.
  void SetEnterHandler(std::function<void(int row)> handler) { on_enter_ = std::move(handler); }
  // The copy key (Ctrl+C) while the grid has the focus; without a handler the grid's own copy.
  void SetCopyHandler(std::function<void()> handler) { on_copy_ = std::move(handler); }
  // The tooltip of a device cell; an empty text leaves the grid's own tooltip.
  void SetCellHintSource(std::function<QString(int col, int row)> source) {
    cell_hint_ = std::move(source);
  }

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  void updateGeometries() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The column whose right edge is under `pos` in a header row, or -1.
  int ColumnEdgeAt(const QPoint& pos) const;
  // The column whose right edge is at viewport x, or -1.
  int ColumnEdgeAtX(int x) const;
  // Height of the header rows.
  int FixedHeight() const;
  // Column resizing by dragging an edge in a header row; each answers whether it took the event.
  bool StartResize(QMouseEvent* event, bool in_header);
  bool MoveResize(QMouseEvent* event, bool in_header, QWidget* surface);
  bool EndResize();

  int fixed_rows_;
  int resizing_column_ = -1;
  std::function<void()> on_double_click_;
  std::function<void(int)> on_header_click_;
  std::function<void()> on_copy_;
  std::function<void(int)> on_enter_;
  std::function<QString(int, int)> cell_hint_;
  // The header column pressed without starting a drag, until its release; -1 otherwise.
  int header_press_column_ = -1;
  // The header rows drawn again over the top of the viewport, so that they do not scroll away.
  QTableView* fixed_view_;
};

// Draws each cell the way the scanner logic asks: its own colours or the grid's, the text centred
// in the column two pixels below the cell's top.
class GridCellDelegate : public QStyledItemDelegate {
 public:
  using StyleFn = std::function<CellStyle(int col, int row)>;
  GridCellDelegate(int fixed_rows, QObject* parent);
  void SetStyleSource(StyleFn style) { style_ = std::move(style); }
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  int fixed_rows_;
  StyleFn style_;
};

QColor ToQColor(Rgb c);
Rgb ToRgb(const QColor& c);

}  // namespace kvr
