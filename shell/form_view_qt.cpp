/*
 * Lets toolkit-free logic read and change a window's widgets by name, with UTF-8 text and Rgb
 * colours in place of Qt types. A call that takes a name looks the control up afresh through Find,
 * and FindAs then narrows it to the class the operation needs. Nothing is cached between calls, so
 * a getter reports what the widget holds at that moment, user edits included. When the name is
 * unknown, a setter does nothing and a getter returns an empty, false, zero or -1 value.
 */
#include "shell/form_view_qt.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QtDebug>

#include "shell/controls.h"
#include "shell/widgets.h"

namespace kvr {
namespace {

// The size is passed along because a string_view need not end in a null byte.
QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string S(const QString& s) {
  return s.toUtf8().toStdString();
}

// Which palette role carries a control's text colour.
QPalette::ColorRole TextRole(const QWidget* w) {
  // These two draw their content with the Text role, so a colour set under WindowText would not
  // show in them.
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w)) {
    return QPalette::Text;
  }
  // Check box and radio button captions are drawn in the window-text colour.
  if (qobject_cast<const QAbstractButton*>(w) && !qobject_cast<const QCheckBox*>(w) &&
      !qobject_cast<const QRadioButton*>(w)) {
    return QPalette::ButtonText;
  }
  return QPalette::WindowText;
}

}  // namespace

QWidget* FormViewQt::Find(std::string_view name) const {
  const QString n = Q(name);
  // findChild searches descendants only, so the window is compared first; that is how its own name
  // reaches the caption in Text and SetText.
  if (window_->objectName() == n) return window_;
  QWidget* w = window_->findChild<QWidget*>(n);
  if (!w) qWarning() << window_->objectName() << "has no control named" << n;
  return w;
}

// dynamic_cast works without Q_OBJECT in the target class, which qobject_cast would require. A
// null from Find stays null, so callers cover a missing control and one of the wrong class with a
// single test.
template <typename W>
W* FormViewQt::FindAs(std::string_view name) const {
  return dynamic_cast<W*>(Find(name));
}

std::string FormViewQt::Text(std::string_view control) const {
  QWidget* w = Find(control);
  if (!w) return {};
  if (w == window_) return S(w->windowTitle());
  if (auto* l = qobject_cast<QLabel*>(w)) return S(l->text());
  if (auto* e = qobject_cast<QLineEdit*>(w)) return S(e->text());
  if (auto* c = qobject_cast<QComboBox*>(w)) return S(c->currentText());
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return S(b->text());
  if (auto* g = qobject_cast<QGroupBox*>(w)) return S(g->title());
  // A control that shows text in some other way, such as a grid, reads as empty.
  return {};
}

void FormViewQt::SetText(std::string_view control, std::string_view text) {
  QWidget* w = Find(control);
  if (!w) return;
  const QString t = Q(text);
  if (w == window_) {
    w->setWindowTitle(t);
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    // Without this, Qt would guess the format, and a text such as "<b>x</b>" would be rendered as
    // markup instead of shown as written.
    l->setTextFormat(Qt::PlainText);
    l->setText(t);
    FitLabelToText(l);
  } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
    e->setText(t);
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    // Setting the text of an item selects that item, as a typed match would.
    const int index = c->findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // The item is selected before the edit text is set, because a change of index replaces the
    // edit text. With no match the index stays where it was and only the text changes, a state
    // that ItemIndex allows for.
    if (index >= 0) c->setCurrentIndex(index);
    c->setEditText(t);
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    b->setText(t);
  } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
    g->setTitle(t);
  }
}

void FormViewQt::SetFontColor(std::string_view control, Rgb color) {
  QWidget* w = Find(control);
  if (!w) return;
  // The palette is copied, altered in one role and set back, so the control's other colours are
  // kept.
  QPalette pal = w->palette();
  const QPalette::ColorRole role = TextRole(w);
  // Disabled controls keep the toolkit's grey.
  pal.setColor(QPalette::Active, role, ToQColor(color));
  pal.setColor(QPalette::Inactive, role, ToQColor(color));
  w->setPalette(pal);
}

Rgb FormViewQt::FontColor(std::string_view control) const {
  QWidget* w = Find(control);
  if (!w) return {};
  // Reads the Active group, one of the two SetFontColor writes, so a colour set earlier comes back
  // even while the control is disabled and drawn in grey.
  return ToRgb(w->palette().color(QPalette::Active, TextRole(w)));
}

bool FormViewQt::Checked(std::string_view control) const {
  auto* b = FindAs<QAbstractButton>(control);
  return b && b->isChecked();
}

void FormViewQt::SetChecked(std::string_view control, bool checked) {
  auto* b = FindAs<QAbstractButton>(control);
  if (!b) return;
  // Only unchecking needs the detour. Checking takes the plain call below, where Qt unchecks the
  // other buttons of the group itself.
  if (!checked && b->autoExclusive()) {
    // An exclusive radio button can only be unchecked with its exclusivity lifted for a moment.
    b->setAutoExclusive(false);
    b->setChecked(false);
    // Exclusivity has to come back before returning, or several buttons of the group could then be
    // checked together.
    b->setAutoExclusive(true);
    return;
  }
  b->setChecked(checked);
}

// A control that does not exist counts as disabled.
bool FormViewQt::Enabled(std::string_view control) const {
  QWidget* w = Find(control);
  // The control's own setting, whatever its parent's.
  return w && !w->testAttribute(Qt::WA_ForceDisabled);
}

void FormViewQt::SetEnabled(std::string_view control, bool enabled) {
  if (QWidget* w = Find(control)) w->setEnabled(enabled);
}

std::string FormViewQt::PanelText(std::string_view bar, int panel) const {
  auto* b = FindAs<StatusBar>(bar);
  return b ? S(b->PanelText(panel)) : std::string();
}

void FormViewQt::SetPanelText(std::string_view bar, int panel, std::string_view text) {
  if (auto* b = FindAs<StatusBar>(bar)) b->SetPanelText(panel, Q(text));
}

void FormViewQt::SetSimpleText(std::string_view bar, std::string_view text) {
  if (auto* b = FindAs<StatusBar>(bar)) b->SetSimpleText(Q(text));
}

void FormViewQt::SetItems(std::string_view combo, const std::vector<std::string>& items) {
  auto* c = FindAs<QComboBox>(combo);
  if (!c) return;
  // Clearing first makes this a replacement and not an addition. It also empties the selection,
  // and Qt then makes the first item added current unless the box has a placeholder text.
  c->clear();
  for (const std::string& item : items) c->addItem(Q(item));
}

std::vector<std::string> FormViewQt::Items(std::string_view combo) const {
  std::vector<std::string> out;
  if (auto* c = FindAs<QComboBox>(combo)) {
    for (int i = 0; i < c->count(); ++i) out.push_back(S(c->itemText(i)));
  }
  return out;
}

int FormViewQt::ItemIndex(std::string_view combo) const {
  auto* c = FindAs<QComboBox>(combo);
  if (!c) return -1;
  // An edited text keeps Qt's current index; only a text that is an item's counts as chosen.
  const QString text = c->currentText();
  const int current = c->currentIndex();
  // The current index wins when its text still matches, which matters with duplicates: for items
  // "A", "A" with the second one chosen this returns 1, while findText would return 0. If the user
  // has typed over the chosen item, the search below finds the item that was typed, or gives -1.
  if (current >= 0 && c->itemText(current) == text) return current;
  return c->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

int FormViewQt::RowCount(std::string_view grid) const {
  auto* g = FindAs<TextGrid>(grid);
  // The count includes the header rows, which are ordinary rows of the table.
  return g ? g->rowCount() : 0;
}

void FormViewQt::SetRowCount(std::string_view grid, int rows) {
  // A negative count is treated as zero.
  if (auto* g = FindAs<TextGrid>(grid)) g->setRowCount(std::max(rows, 0));
}

std::string FormViewQt::Cell(std::string_view grid, int col, int row) const {
  auto* g = FindAs<TextGrid>(grid);
  return g ? S(g->CellText(col, row)) : std::string();
}

void FormViewQt::SetCell(std::string_view grid, int col, int row, std::string_view text) {
  if (auto* g = FindAs<TextGrid>(grid)) g->SetCellText(col, row, Q(text));
}

int FormViewQt::CurrentCol(std::string_view grid) const {
  auto* g = FindAs<TextGrid>(grid);
  return g ? g->currentColumn() : -1;
}

int FormViewQt::CurrentRow(std::string_view grid) const {
  auto* g = FindAs<TextGrid>(grid);
  return g ? g->currentRow() : -1;
}

void FormViewQt::SetCurrentCell(std::string_view grid, int col, int row) {
  auto* g = FindAs<TextGrid>(grid);
  // Row 0 is refused, so the header row never becomes current through this call. In a grid of 4
  // rows, rows 1 to 3 are accepted.
  if (!g || row < 1 || row >= g->rowCount() || col < 0 || col >= g->columnCount()) return;
  // Qt takes the row first, whereas this interface takes the column first.
  g->setCurrentCell(row, col);
}

void FormViewQt::SetGaugeMax(std::string_view gauge, int64_t max) {
  // Passed on in full 64 bits; the gauge does the scaling when it paints.
  if (auto* g = FindAs<Gauge>(gauge)) g->SetMaximum(max);
}

void FormViewQt::SetGaugePos(std::string_view gauge, int64_t pos) {
  if (auto* g = FindAs<Gauge>(gauge)) g->SetPosition(pos);
}

void FormViewQt::SetGaugeColor(std::string_view gauge, Rgb color) {
  if (auto* g = FindAs<Gauge>(gauge)) g->SetForeColor(ToQColor(color));
}

void FormViewQt::Repaint() {
  // repaint() paints before it returns, whereas update() would wait for the event loop. A caller
  // in the middle of long work can therefore show its progress.
  window_->repaint();
}

}  // namespace kvr
