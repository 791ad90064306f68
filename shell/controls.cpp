#include "shell/controls.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QToolButton>

namespace kvr {
namespace {

// Returns the pointer with its own type, so a builder can create, name and keep a widget in one
// expression.
template <typename W>
W* Named(W* w, const char* name, const QFont& font) {
  w->setObjectName(QString::fromLatin1(name));
  w->setFont(font);
  return w;
}

}  // namespace

QLabel* AddLabel(QWidget* parent, const char* name, int x, int y, const char* text,
                 const QFont& font) {
  auto* l = Named(new QLabel(parent), name, font);
  l->setTextFormat(Qt::PlainText);
  // Must be set before FitLabelToText, which does nothing without it. The font is already in place
  // too, since the size hint depends on it.
  l->setProperty(kAutoSizeProperty, true);
  l->setText(QString::fromUtf8(text));
  l->move(x, y);
  FitLabelToText(l);
  return l;
}

// Leaves the auto-size property unset, so a later FitLabelToText call does not change the given
// size.
QLabel* AddFixedLabel(QWidget* parent, const char* name, const QRect& place, const char* text,
                      const QFont& font) {
  auto* l = Named(new QLabel(parent), name, font);
  l->setTextFormat(Qt::PlainText);
  l->setText(QString::fromUtf8(text));
  l->setGeometry(place);
  return l;
}

QLineEdit* AddEdit(QWidget* parent, const char* name, const QRect& place, const char* text,
                   const QFont& font, const char* hint) {
  auto* e = Named(new QLineEdit(parent), name, font);
  e->setText(QString::fromUtf8(text));
  e->setGeometry(place);
  if (hint) e->setToolTip(QString::fromUtf8(hint));
  return e;
}

void MakeKeyEdit(QLineEdit* edit) {
  // Set by hand because toggled fires only on a change, and the action starts unchecked.
  edit->setEchoMode(QLineEdit::Password);
  auto* toggle = new QAction(QIcon(":/kvr/show_key.svg"), QObject::tr("Show key"), edit);
  toggle->setObjectName(kShowKeyAction);
  toggle->setCheckable(true);
  toggle->setToolTip(QObject::tr("Show key"));
  // Text and icon describe what the next click does: once the key is shown they offer to hide it.
  // The edit owns the action and is also the connection's context, so both captured pointers last
  // as long as the connection.
  QObject::connect(toggle, &QAction::toggled, edit, [edit, toggle](bool shown) {
    edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    toggle->setIcon(QIcon(shown ? ":/kvr/hide_key.svg" : ":/kvr/show_key.svg"));
    const QString hint = shown ? QObject::tr("Hide key") : QObject::tr("Show key");
    toggle->setText(hint);
    toggle->setToolTip(hint);
  });
  edit->addAction(toggle, QLineEdit::TrailingPosition);
}

// Qt makes radio buttons with the same parent exclusive, so each independent choice needs a parent
// of its own.
QRadioButton* AddRadio(QWidget* parent, const char* name, const QRect& place, const char* text,
                       const QFont& font, bool checked) {
  auto* r = Named(new QRadioButton(QString::fromUtf8(text), parent), name, font);
  r->setGeometry(place);
  r->setChecked(checked);
  return r;
}

QCheckBox* AddCheck(QWidget* parent, const char* name, const QRect& place, const char* text,
                    const QFont& font, bool checked) {
  auto* c = Named(new QCheckBox(QString::fromUtf8(text), parent), name, font);
  c->setGeometry(place);
  c->setChecked(checked);
  return c;
}

QGroupBox* AddGroup(QWidget* parent, const char* name, const QRect& place, const char* caption,
                    const QFont& font) {
  auto* g = Named(new QGroupBox(QString::fromUtf8(caption), parent), name, font);
  g->setGeometry(place);
  return g;
}

QToolButton* AddFlatButton(QWidget* parent, const char* name, const QRect& place,
                           const char* caption, const QFont& font) {
  auto* b = Named(new QToolButton(parent), name, font);
  b->setAutoRaise(true);
  if (caption) b->setText(QString::fromUtf8(caption));
  b->setGeometry(place);
  b->setFocusPolicy(Qt::NoFocus);  // speed buttons take no focus
  return b;
}

QPlainTextEdit* AddDebugLog(QWidget* parent, const char* name, const QRect& place) {
  auto* m = new QPlainTextEdit(parent);
  m->setObjectName(name);
  m->setGeometry(place);
  m->setReadOnly(true);
  m->setLineWrapMode(QPlainTextEdit::NoWrap);
  m->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Only ever appended to; a bound keeps a long session's memory flat.
  m->setMaximumBlockCount(20000);
  m->hide();
  return m;
}

void FitLabelToText(QLabel* label) {
  // A label without the property yields an invalid variant, which reads as false.
  if (!label->property(kAutoSizeProperty).toBool()) return;
  label->resize(label->sizeHint());
}

}  // namespace kvr
