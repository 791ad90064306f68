/*
 * Shows message boxes and a file-open dialog over an owner widget and turns what the user did into
 * the plain values of the Dialogs interface. Each call blocks in exec until its box is closed.
 * Strings come in as UTF-8, and message texts are shown as plain text, so markup in them appears
 * as typed.
 */
#include "shell/dialogs_qt.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

namespace kvr {
namespace {

QString Q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QMessageBox::Icon ToQtIcon(Icon icon) {
  switch (icon) {
    case Icon::kError:
      return QMessageBox::Critical;
    case Icon::kInformation:
      return QMessageBox::Information;
    case Icon::kQuestion:
      return QMessageBox::Question;
    case Icon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

Answer DialogsQt::MessageBox(const std::string& text, const std::string& title, Buttons buttons,
                             Icon icon) {
  QMessageBox box(ToQtIcon(icon), Q(title), Q(text), QMessageBox::NoButton, owner_);
  // Texts can carry what a device sent.
  box.setTextFormat(Qt::PlainText);
  if (buttons == Buttons::kYesNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    // Escape and the title bar's close button count as No, while Enter picks the default, Yes.
    box.setEscapeButton(QMessageBox::No);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
  }
  const int result = box.exec();
  // A box with only OK has one answer, however it was closed.
  if (buttons == Buttons::kOk) return Answer::kOk;
  return result == QMessageBox::Yes ? Answer::kYes : Answer::kNo;
}

void DialogsQt::ShowError(const std::string& text) {
  ShowStandardError(owner_, Q(text));
}

std::optional<std::string> DialogsQt::OpenFile(const std::string& filter,
                                               const std::string& default_ext) {
  QFileDialog dialog(owner_);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(ToNameFilters(filter));
  if (!default_ext.empty()) dialog.setDefaultSuffix(Q(default_ext));
  // Cancelling gives an empty optional, so callers can tell it from a chosen name.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  // The file system's own bytes for the name, whatever its encoding.
  return QFile::encodeName(chosen.front()).toStdString();
}

QStringList ToNameFilters(std::string_view filter) {
  const QStringList parts = Q(filter).split('|');
  QStringList out;
  // Parts are taken in pairs, and a last name without a pattern is dropped. "bin|*.bin;*.hex|all"
  // splits into three parts: i = 0 gives "bin (*.bin *.hex)", and at i = 2 the loop stops because
  // 3 is not below 3. An empty filter gives one part and so an empty list.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& p : patterns) p = p.trimmed();
    out << parts[i].trimmed() + " (" + patterns.join(' ') + ")";
  }
  return out;
}

void ShowStandardError(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle), text,
                  QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace kvr
