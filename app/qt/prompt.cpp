/*
 * Builds the warning, file and About dialogs and runs them modally, or answers in their place from
 * queues. The make_ functions return a dialog that is set up but not yet run; DialogPrompt runs it
 * and destroys it afterwards. File dialogs pass through run_file_dialog, which turns the outcome
 * into a path or nothing. ScriptedPrompt builds no dialog: it records the call and, for a file
 * question, takes the next queued answer.
 */
#include "app/qt/prompt.h"

#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "app/qt/dialog_units.h"
#include "app/qt/icons.h"

namespace korvane {

// For example "Images|*.bmp;*.png||" splits into "Images", "*.bmp;*.png" and two empty parts, and
// becomes "Images (*.bmp *.png)".
QString qt_file_filter(const std::string& filter) {
  const QStringList parts = QString::fromStdString(filter).split(QLatin1Char('|'));
  QStringList entries;
  // Parts are read in pairs, so a last description without a pattern is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    if (description.isEmpty()) break;  // the "||" that ends the list
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    const QString suffix = QStringLiteral("(") + patterns + QStringLiteral(")");
    if (description.endsWith(suffix)) {
      entries << description;
    } else {
      entries << description + QStringLiteral(" ") + suffix;
    }
  }
  return entries.join(QStringLiteral(";;"));
}

std::unique_ptr<QMessageBox> make_warning_box(QWidget* owner, const QString& message, const QString& caption) {
  // QMessageBox takes the title before the text, the reverse of this function's own parameters.
  auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, caption, message, QMessageBox::Ok, owner);
  box->setDefaultButton(QMessageBox::Ok);
  return box;
}

namespace {

std::unique_ptr<QFileDialog> make_file_dialog(QWidget* owner, const QString& filter, const QString& title,
                                              QFileDialog::AcceptMode mode) {
  auto dialog = std::make_unique<QFileDialog>(owner, title);
  // The toolkit's own dialog, so that every option below is honoured the same
  // way on every desktop.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAcceptMode(mode);
  // Any name may be given; Load reports nothing for a file that is missing.
  dialog->setFileMode(QFileDialog::AnyFile);
  // Undoes the join of qt_file_filter, because the dialog wants a list with one entry per filter.
  dialog->setNameFilters(filter.split(QStringLiteral(";;")));
  // A name typed without an extension is used exactly as typed.
  dialog->setDefaultSuffix(QString());
  return dialog;
}

// Blocks until the dialog closes. Cancelling and accepting without a name both give nothing, so a
// path that is returned is never empty.
std::optional<QString> run_file_dialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
  return files.front();
}

}  // namespace

std::unique_ptr<QFileDialog> make_open_dialog(QWidget* owner, const QString& filter) {
  return make_file_dialog(owner, filter, QStringLiteral("Open"), QFileDialog::AcceptOpen);
}

std::unique_ptr<QFileDialog> make_save_dialog(QWidget* owner, const QString& filter) {
  auto dialog = make_file_dialog(owner, filter, QStringLiteral("Save As"), QFileDialog::AcceptSave);
  // The dialog itself asks about an existing file before exec returns, so the caller need not ask
  // again.
  dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
  return dialog;
}

std::unique_ptr<QDialog> make_about_box(QWidget* owner) {
  auto box = std::make_unique<QDialog>(owner);
  box->setWindowTitle(QStringLiteral("About Program"));
  // Must come before dialog_units, which measures with the box's font; the labels and the button
  // inherit the font as well.
  box->setFont(form_font("MS Shell Dlg", 8));
  const DialogUnits units = dialog_units(box->font());

  // The box is the parent of this label and of the widgets below, and deletes them with itself.
  auto* icon = new QLabel(box.get());
  icon->setObjectName(QStringLiteral("aboutIcon"));
  const QRect icon_rect = units.map(7, 7, 20, 20);
  // Dialog units can scale differently across and down, so 20 by 20 units need not be square; the
  // shorter side keeps the icon square.
  const int side = std::min(icon_rect.width(), icon_rect.height());
  icon->setGeometry(icon_rect.left(), icon_rect.top(), side, side);
  icon->setPixmap(program_icon().pixmap(side, side));

  auto* text = new QLabel(QStringLiteral("Korvane / Feature Locate Program, Version 1.0"), box.get());
  text->setObjectName(QStringLiteral("aboutText"));
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(units.map(45, 7, 170, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), box.get());
  ok->setObjectName(QStringLiteral("aboutOk"));
  ok->setDefault(true);
  ok->setGeometry(units.map(225, 7, 50, 16));
  QObject::connect(ok, &QPushButton::clicked, box.get(), &QDialog::accept);

  // The button ends at 225 + 50 = 275 units, which leaves 7 at the right edge, the same margin as
  // left of the icon.
  const QRect client = units.map(0, 0, 282, 59);
  box->setFixedSize(client.size());
  return box;
}

void DialogPrompt::warning(QWidget* owner, const QString& message, const QString& caption) {
  make_warning_box(owner, message, caption)->exec();
}

std::optional<QString> DialogPrompt::open_file(QWidget* owner, const QString& filter) {
  // The temporary dialog lives until the end of this statement, so it outlasts exec, and the path
  // is returned by value.
  return run_file_dialog(*make_open_dialog(owner, filter));
}

std::optional<QString> DialogPrompt::save_file(QWidget* owner, const QString& filter) {
  return run_file_dialog(*make_save_dialog(owner, filter));
}

void DialogPrompt::about(QWidget* owner) { make_about_box(owner)->exec(); }

void ScriptedPrompt::warning(QWidget* owner, const QString& message, const QString& caption) {
  warnings.push_back({message, caption, owner});
}

std::optional<QString> ScriptedPrompt::open_file(QWidget*, const QString& filter) {
  // Recorded before the queue is looked at, so a question without an answer is logged too.
  open_filters.push_back(filter);
  if (open_answers_.empty()) {
    unexpected.push_back(QStringLiteral("open dialog"));
    return std::nullopt;
  }
  // Copied, because pop_front destroys the queued string.
  const QString answer = open_answers_.front();
  open_answers_.pop_front();
  if (answer.isNull()) return std::nullopt;
  return answer;
}

std::optional<QString> ScriptedPrompt::save_file(QWidget*, const QString& filter) {
  save_filters.push_back(filter);
  if (save_answers_.empty()) {
    unexpected.push_back(QStringLiteral("save dialog"));
    return std::nullopt;
  }
  const QString answer = save_answers_.front();
  save_answers_.pop_front();
  // Tests for null, not for empty: an empty string that is not null is handed back as an answer.
  if (answer.isNull()) return std::nullopt;
  return answer;
}

void ScriptedPrompt::about(QWidget*) { ++about_boxes; }

}  // namespace korvane
