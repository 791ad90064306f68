/*
 * Implements the windows' custom-painted controls and the grid with fixed header rows. Setters
 * store a value and request an update, and the paint code reads it later. In TextGrid a second
 * view of the same model lies over the top of the viewport, so the header rows stay put while
 * device rows scroll. updateGeometries keeps both views aligned, and eventFilter feeds mouse input
 * over the header into the same column-resize helpers the grid's own mouse handlers use.
 * GridCellDelegate paints the cells of both views, so they look alike.
 */
#include "shell/widgets.h"

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QToolTip>
#include <algorithm>
#include <cstdlib>

namespace kvr {

QColor ToQColor(Rgb c) {
  return QColor(c.r, c.g, c.b);
}

// Rgb has no alpha, so any transparency is dropped.
Rgb ToRgb(const QColor& c) {
  return Rgb{static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
             static_cast<uint8_t>(c.blue())};
}

// ---------------------------------------------------------------------------------------------
PictureButton::PictureButton(const QString& svg_resource, QWidget* parent)
    : QAbstractButton(parent),
      picture_(svg_resource),
      renderer_(new QSvgRenderer(svg_resource, this)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);  // a picture takes no keyboard focus
}

QSize PictureButton::sizeHint() const {
  return renderer_->defaultSize();
}

void PictureButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The picture is stretched to the button's whole rectangle, whatever its default size.
  renderer_->render(&p, QRectF(rect()));
  if (isDown()) p.fillRect(rect(), QColor(0, 0, 0, 40));  // pressed feedback
}

// ---------------------------------------------------------------------------------------------
StatusBar::StatusBar(std::vector<int> panel_widths, QWidget* parent)
    : QWidget(parent), widths_(std::move(panel_widths)), texts_(widths_.size()) {
  // paintEvent draws only lines and text, so the background has to come from the palette through
  // this setting.
  setAutoFillBackground(true);
}

int StatusBar::PanelWidth(int panel) const {
  if (panel < 0 || panel >= PanelCount()) return 0;
  // This is the width given at construction. The last panel may be painted wider or narrower, as
  // it takes whatever space is left.
  return widths_[static_cast<size_t>(panel)];
}

QString StatusBar::PanelText(int panel) const {
  if (panel < 0 || panel >= PanelCount()) return {};
  return texts_[static_cast<size_t>(panel)];
}

void StatusBar::SetPanelText(int panel, const QString& text) {
  // An index outside the panels is ignored, since it would otherwise write past the end of texts_.
  if (panel < 0 || panel >= PanelCount()) return;
  texts_[static_cast<size_t>(panel)] = text;
  update();
}

void StatusBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor shadow = palette().color(QPalette::Mid);
  const QColor light = palette().color(QPalette::Light);
  p.setPen(shadow);
  p.drawLine(0, 0, width() - 1, 0);
  int x = 0;
  for (size_t i = 0; i < widths_.size(); ++i) {
    const bool last = i + 1 == widths_.size();
    // With widths 100 and 50 in a bar 400 pixels wide, the last panel is drawn 300 wide. If the
    // earlier panels already fill the bar, it gets 0 and not a negative width.
    const int w = last ? std::max(width() - x, 0) : widths_[i];
    // The width is two short of w, which leaves a gap between neighbours: a panel of 100 at x = 0
    // covers pixels 0 to 97 and the next one starts at 100.
    const QRect panel(x, 2, w - 2, height() - 3);
    // Sunken panel edges: dark top-left, light bottom-right.
    p.setPen(shadow);
    p.drawLine(panel.topLeft(), panel.topRight());
    p.drawLine(panel.topLeft(), panel.bottomLeft());
    p.setPen(light);
    p.drawLine(panel.bottomLeft(), panel.bottomRight());
    p.drawLine(panel.topRight(), panel.bottomRight());
    p.setPen(palette().color(QPalette::WindowText));
    const QRect text_rect = panel.adjusted(3, 1, -2, 0);
    // Shortened with an ellipsis so that a long text does not run into the next panel.
    const QString text = fontMetrics().elidedText(texts_[i], Qt::ElideRight, text_rect.width());
    p.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    x += w;
  }
}

// ---------------------------------------------------------------------------------------------
Gauge::Gauge(QWidget* parent) : QWidget(parent) {}

void Gauge::SetMaximum(int64_t max) {
  max_ = max;
  update();
}

void Gauge::SetPosition(int64_t pos) {
  pos_ = pos;
  update();
}

void Gauge::SetForeColor(const QColor& color) {
  fore_ = color;
  update();
}

int Gauge::Percent() const {
  // A maximum of zero or less means an empty gauge and also avoids a division by zero.
  if (max_ <= 0) return 0;
  const int64_t pos = std::clamp<int64_t>(pos_, 0, max_);
  // pos * 100 needs more than 64 bits for the largest values; the result is exact.
  __extension__ using Wide = __int128;
  // The division truncates: 2 of 3 gives 66, and 100 appears only once the position reaches the
  // maximum. A position beyond the maximum was clamped above and gives 100 as well.
  return static_cast<int>(static_cast<Wide>(pos) * 100 / max_);
}

void Gauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  double fraction = 0;
  if (max_ > 0) {
    fraction = static_cast<double>(static_cast<long double>(std::clamp<int64_t>(pos_, 0, max_)) /
                                   static_cast<long double>(max_));
  }
  // Rounded down to whole pixels: 1 of 3 in a gauge 200 wide fills 66.
  const QRect filled(0, 0, static_cast<int>(width() * fraction), height());
  p.fillRect(filled, fore_);
  // The percentage reads in the bar colour over the empty part and in white over the filled part.
  const QString text = QString::number(Percent()) + "%";
  p.setFont(font());
  // The same text is drawn twice at the same place under two clips that meet at the bar's end, so
  // a digit lying across the edge changes colour midway. For an empty bar, filled.right() is -1
  // and this clip starts at 0, covering the full width.
  p.setClipRect(QRect(filled.right() + 1, 0, width(), height()));
  p.setPen(fore_);
  p.drawText(rect(), Qt::AlignCenter, text);
  p.setClipRect(filled);
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter, text);
}

// ---------------------------------------------------------------------------------------------
TextGrid::TextGrid(int fixed_rows, QWidget* parent)
    : QTableWidget(parent), fixed_rows_(fixed_rows), fixed_view_(new QTableView(this)) {
  // The visible header consists of ordinary table rows, so Qt's own header widgets are hidden.
  // They still hold the column widths and row heights.
  horizontalHeader()->hide();
  verticalHeader()->hide();
  // Lifts the style's minimum, which would otherwise override smaller row heights.
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setMinimumSectionSize(1);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setWordWrap(false);
  setShowGrid(true);
  // Tab leaves the grid for the next control instead of stepping through the cells.
  setTabKeyNavigation(false);
  // Move events are needed without a pressed button too, so that the cursor can change over a
  // column edge.
  viewport()->setMouseTracking(true);

  // The header rows' own view: the same cells, drawn by the same delegate, over the top of the
  // viewport. It follows the grid sideways and never scrolls down; its mouse input is the grid's.
  fixed_view_->setModel(model());
  fixed_view_->horizontalHeader()->hide();
  fixed_view_->verticalHeader()->hide();
  fixed_view_->verticalHeader()->setMinimumSectionSize(1);
  fixed_view_->horizontalHeader()->setMinimumSectionSize(1);
  fixed_view_->setFrameShape(QFrame::NoFrame);
  fixed_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  fixed_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Has to match the grid's own mode, because scroll bar values are copied from one view to the
  // other and must mean pixels in both.
  fixed_view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  fixed_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fixed_view_->setSelectionMode(QAbstractItemView::NoSelection);
  // Keyboard input stays with the grid, whose current cell the key handlers use.
  fixed_view_->setFocusPolicy(Qt::NoFocus);
  fixed_view_->setWordWrap(false);
  fixed_view_->setShowGrid(true);
  fixed_view_->viewport()->setMouseTracking(true);
  // From here on eventFilter sees the header's mouse and wheel events before the fixed view does.
  fixed_view_->viewport()->installEventFilter(this);
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, fixed_view_->horizontalScrollBar(),
          &QScrollBar::setValue);
  // Passes each width change on at once, so the header follows while a column is being dragged.
  connect(horizontalHeader(), &QHeaderView::sectionResized, fixed_view_,
          [this](int col, int, int width) { fixed_view_->setColumnWidth(col, width); });
}

QString TextGrid::CellText(int col, int row) const {
  // A cell that was never written has no item and reads as empty.
  const QTableWidgetItem* it = item(row, col);
  return it ? it->text() : QString();
}

void TextGrid::SetCellText(int col, int row, const QString& text) {
  if (row < 0 || col < 0 || row >= rowCount() || col >= columnCount()) return;
  QTableWidgetItem* it = item(row, col);
  if (!it) {
    it = new QTableWidgetItem;
    // Items are created on first write, and their flags are set only then. Header items get none,
    // so they cannot be selected or become current by a click; the others lack the editable flag.
    it->setFlags(row < fixed_rows_ ? Qt::NoItemFlags : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setItem(row, col, it);
  }
  it->setText(text);
}

int TextGrid::FixedHeight() const {
  int height = 0;
  // There may be fewer rows than fixed rows, for example after the row count was set to 0, so the
  // loop stops at whichever is smaller.
  for (int r = 0; r < std::min(fixed_rows_, rowCount()); ++r) height += rowHeight(r);
  return height;
}

void TextGrid::updateGeometries() {
  QTableWidget::updateGeometries();
  // The delegate can be set after construction, so it is picked up here and not in the
  // constructor.
  if (fixed_view_->itemDelegate() != itemDelegate()) fixed_view_->setItemDelegate(itemDelegate());
  for (int c = 0; c < columnCount(); ++c) {
    // Sizes are set only where they differ, which spares the fixed view needless layout work.
    if (fixed_view_->columnWidth(c) != columnWidth(c))
      fixed_view_->setColumnWidth(c, columnWidth(c));
  }
  for (int r = 0; r < std::min(fixed_rows_, rowCount()); ++r) {
    if (fixed_view_->rowHeight(r) != rowHeight(r)) fixed_view_->setRowHeight(r, rowHeight(r));
  }
  const QRect area = viewport()->geometry();
  // The viewport's geometry is in the grid's coordinates, which the fixed view shares as a child
  // of the grid. The height is capped so that a very low grid is not overrun by its header.
  fixed_view_->setGeometry(area.left(), area.top(), area.width(),
                           std::min(FixedHeight(), area.height()));
  fixed_view_->setVisible(FixedHeight() > 0);
  // Keeps the overlay at its first row, even if something has scrolled it.
  fixed_view_->verticalScrollBar()->setValue(0);
  fixed_view_->horizontalScrollBar()->setValue(horizontalScrollBar()->value());
}

void TextGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
  // Qt does its normal scrolling first. It knows nothing of the overlay, so a row it regards as
  // visible can still be covered, which is corrected below.
  QTableWidget::scrollTo(index, hint);
  if (!index.isValid() || index.row() < fixed_rows_) return;
  // A row that would lie under the header rows is brought out just below them.
  if (rowViewportPosition(index.row()) < FixedHeight()) {
    // Vertical scrolling is per item, so the value is a row number. With one fixed row, bringing
    // up row 5 sets 4: row 4 lies under the header and row 5 right beneath it.
    verticalScrollBar()->setValue(std::max(index.row() - fixed_rows_, 0));
  }
}

void TextGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // The clicked cell becomes current before the callback runs, so a callback that reads the
  // current cell gets this one. A double-click on empty space leaves the current cell alone but
  // still calls back.
  if (index.isValid() && index.row() >= fixed_rows_) setCurrentCell(index.row(), index.column());
  if (on_double_click_) on_double_click_();
  event->accept();
}

void TextGrid::keyPressEvent(QKeyEvent* event) {
  // Without a handler, the key goes on to Qt's default treatment at the end.
  if (event->matches(QKeySequence::Copy) && on_copy_) {
    on_copy_();
    event->accept();
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && on_enter_) {
    // With no current row (-1) or a header row, Enter is swallowed without a call.
    if (currentRow() >= fixed_rows_) on_enter_(currentRow());
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

bool TextGrid::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip && cell_hint_) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    if (index.isValid() && index.row() >= fixed_rows_) {
      const QString hint = cell_hint_(index.column(), index.row());
      if (!hint.isEmpty()) {
        // The cell's rectangle is passed so that the tip goes away once the pointer leaves that
        // cell.
        QToolTip::showText(help->globalPos(), hint, viewport(), visualRect(index));
        return true;
      }
    }
  }
  // Header cells and empty hints end up here, as do events of other kinds.
  return QTableWidget::viewportEvent(event);
}

int TextGrid::ColumnEdgeAtX(int x) const {
  constexpr int kGrab = 3;
  for (int c = 0; c < columnCount(); ++c) {
    // The viewport position already allows for sideways scrolling. With columns of 100 and 50
    // starting at 0, the edges are 100 and 150: x = 98 gives column 0 and x = 120 gives -1. Where
    // two edges are both in reach, the left column wins.
    const int edge = columnViewportPosition(c) + columnWidth(c);
    if (std::abs(x - edge) <= kGrab) return c;
  }
  return -1;
}

int TextGrid::ColumnEdgeAt(const QPoint& pos) const {
  const int row = rowAt(pos.y());
  // Columns can be resized in the header rows only; rowAt gives -1 below the last row.
  if (row < 0 || row >= fixed_rows_) return -1;
  return ColumnEdgeAtX(pos.x());
}

bool TextGrid::StartResize(QMouseEvent* event, bool in_header) {
  if (event->button() != Qt::LeftButton || !in_header) return false;
  // Away from an edge this stores -1, which means no drag is in progress.
  resizing_column_ = ColumnEdgeAtX(event->position().toPoint().x());
  return resizing_column_ >= 0;
}

bool TextGrid::MoveResize(QMouseEvent* event, bool in_header, QWidget* surface) {
  const int x = event->position().toPoint().x();
  // A running drag takes precedence over in_header, so it continues when the pointer strays below
  // the header.
  if (resizing_column_ >= 0) {
    // For a column starting at 100, a pointer at 160 gives a width of 60, and one at 90 gives the
    // minimum of 4, which keeps the column wide enough to be grabbed again.
    setColumnWidth(resizing_column_, std::max(4, x - columnViewportPosition(resizing_column_)));
    return true;
  }
  if (in_header && ColumnEdgeAtX(x) >= 0) {
    surface->setCursor(Qt::SplitHCursor);
  } else {
    surface->unsetCursor();
  }
  return false;
}

bool TextGrid::EndResize() {
  // The result tells the caller whether this release ended a drag and should be consumed; any
  // other release is left to Qt.
  if (resizing_column_ < 0) return false;
  resizing_column_ = -1;
  return true;
}

void TextGrid::mousePressEvent(QMouseEvent* event) {
  if (StartResize(event, ColumnEdgeAt(event->position().toPoint()) >= 0)) {
    event->accept();
    return;
  }
  QTableWidget::mousePressEvent(event);
}

void TextGrid::mouseMoveEvent(QMouseEvent* event) {
  if (MoveResize(event, ColumnEdgeAt(event->position().toPoint()) >= 0, viewport())) {
    event->accept();
    return;
  }
  QTableWidget::mouseMoveEvent(event);
}

void TextGrid::mouseReleaseEvent(QMouseEvent* event) {
  if (EndResize()) {
    event->accept();
    return;
  }
  QTableWidget::mouseReleaseEvent(event);
}

bool TextGrid::eventFilter(QObject* watched, QEvent* event) {
  if (watched != fixed_view_->viewport()) return QTableWidget::eventFilter(watched, event);
  // Everything over the header rows is the grid's own input on its header: the current cell
  // never moves there, and the wheel scrolls the device rows.
  switch (event->type()) {
    case QEvent::MouseButtonDblClick:
      // The second press of a double-click is no header click of its own.
      header_press_column_ = -1;
      if (on_double_click_) on_double_click_();
      return true;
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      header_press_column_ = -1;
      // A press on a column edge starts a drag and leaves header_press_column_ at -1, so letting
      // go after a resize is not taken for a header click.
      if (!StartResize(mouse, true) && mouse->button() == Qt::LeftButton) {
        // The fixed view has the grid's left edge and scroll position, so its x can be used
        // directly with the grid's columns. To the right of the last column this is -1.
        header_press_column_ = columnAt(mouse->position().toPoint().x());
      }
      return true;
    }
    case QEvent::MouseMove:
      MoveResize(static_cast<QMouseEvent*>(event), true, fixed_view_->viewport());
      return true;
    case QEvent::MouseButtonRelease: {
      EndResize();
      // Copied and reset before the callback runs, so no old press is left behind whatever the
      // handler does.
      const int pressed = header_press_column_;
      header_press_column_ = -1;
      auto* mouse = static_cast<QMouseEvent*>(event);
      // A click needs press and release over the same column: pressing on column 2 and letting go
      // over column 3 does nothing.
      if (pressed >= 0 && mouse->button() == Qt::LeftButton &&
          columnAt(mouse->position().toPoint().x()) == pressed && on_header_click_) {
        on_header_click_(pressed);
      }
      return true;
    }
    case QEvent::Wheel:
      QCoreApplication::sendEvent(viewport(), event);
      return true;
    default:
      // Everything else, painting included, goes on to the fixed view.
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
GridCellDelegate::GridCellDelegate(int fixed_rows, QObject* parent)
    : QStyledItemDelegate(parent), fixed_rows_(fixed_rows) {}

void GridCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  const int col = index.column();
  const int row = index.row();
  // Without a style source, a default CellStyle is used.
  const CellStyle style = style_ ? style_(col, row) : CellStyle{};
  const QPalette& pal = option.palette;
  QColor background;
  QColor text_color;
  if (style.custom_colors) {
    background = style.header_menu_color ? QApplication::palette("QMenu").color(QPalette::Window)
                                         : ToQColor(style.background);
    text_color = ToQColor(style.text);
  } else if (row < fixed_rows_) {
    // Header cells cannot be chosen (they are disabled items) but read like enabled ones.
    background = pal.color(QPalette::Active, QPalette::Button);
    text_color = pal.color(QPalette::Active, QPalette::ButtonText);
  } else if (option.state & QStyle::State_Selected) {
    // The Active group is used whatever the window's state, so the selected cell does not fade
    // when the window loses focus.
    background = pal.color(QPalette::Active, QPalette::Highlight);
    text_color = pal.color(QPalette::Active, QPalette::HighlightedText);
  } else {
    background = pal.color(QPalette::Active, QPalette::Base);
    text_color = pal.color(QPalette::Active, QPalette::Text);
  }
  // The view uses one painter for many cells, so the clip, pen and font set here must be undone by
  // restore().
  painter->save();
  painter->setClipRect(option.rect);
  painter->fillRect(option.rect, background);
  painter->setPen(text_color);
  painter->setFont(option.font);
  // Centred on the column's middle, two pixels below the cell's top; too long a text is clipped
  // on both sides.
  const QString text = index.data(Qt::DisplayRole).toString();
  const int text_width = option.fontMetrics.horizontalAdvance(text);
  // For a text 100 pixels wide in a cell 60 wide, x is left + 30 - 50, or 20 pixels left of the
  // cell, and the clip cuts 20 pixels off each end.
  const int x = option.rect.left() + option.rect.width() / 2 - text_width / 2;
  const QRect text_rect(x, option.rect.top() + 2, text_width, option.rect.height());
  painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  painter->restore();
}

}  // namespace kvr
