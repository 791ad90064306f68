#pragma once
// Small builders for the controls of the two layouts: each control gets its layout name as
// objectName, its place in 96-dpi pixels (Qt scales them with the screen) and its own font.

#include <QFont>
#include <QRect>
#include <QString>

#include "desktop/layout.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QToolButton;
class QWidget;

namespace kvr {

// A place of the layouts as a rectangle.
inline QRect ToQRect(const layout::Place& p) {
  return QRect(p.x, p.y, p.w, p.h);
}

// Name of the dynamic property that marks labels sized to their text.
inline constexpr const char* kAutoSizeProperty = "kvrAutoSize";

// A label sized to its text at (x, y). Plain text only.
QLabel* AddLabel(QWidget* parent, const char* name, int x, int y, const char* text,
                 const QFont& font);
inline QLabel* AddLabel(QWidget* parent, const char* name, layout::Point at, const char* text,
                        const QFont& font) {
  return AddLabel(parent, name, at.x, at.y, text, font);
}
// A label of fixed size.
QLabel* AddFixedLabel(QWidget* parent, const char* name, const QRect& place, const char* text,
                      const QFont& font);
QLineEdit* AddEdit(QWidget* parent, const char* name, const QRect& place, const char* text,
                   const QFont& font, const char* hint = nullptr);
// Name of the show/hide action inside a key's edit (objectName of the QAction).
inline constexpr const char* kShowKeyAction = "ShowKey";
// Masks a key's edit as a password field, with a show/hide control inside its right end (the
// layout keeps its size). The key shows in clear only while the user asks for it.
void MakeKeyEdit(QLineEdit* edit);
QRadioButton* AddRadio(QWidget* parent, const char* name, const QRect& place, const char* text,
                       const QFont& font, bool checked);
QCheckBox* AddCheck(QWidget* parent, const char* name, const QRect& place, const char* text,
                    const QFont& font, bool checked);
QGroupBox* AddGroup(QWidget* parent, const char* name, const QRect& place, const char* caption,
                    const QFont& font);
// A flat button that shows its frame only under the mouse.
QToolButton* AddFlatButton(QWidget* parent, const char* name, const QRect& place,
                           const char* caption, const QFont& font);
// The hidden debug log.
QPlainTextEdit* AddDebugLog(QWidget* parent, const char* name, const QRect& place);

// Re-sizes a label marked as sized to its text after its text changed.
void FitLabelToText(QLabel* label);

}  // namespace kvr
