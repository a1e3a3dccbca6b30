// Every modal question the windows put to the user goes through a Prompt:
// warnings, the open and save dialogs and the About box. The program uses
// DialogPrompt, which shows the real dialogs; tests hand the windows a
// ScriptedPrompt instead, which answers from a queue and records what was
// asked, so that no modal dialog ever blocks a test.
#pragma once

#include <QString>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QFileDialog;
class QMessageBox;
class QWidget;

namespace korvane {

class Prompt {
 public:
  virtual ~Prompt() = default;
  // A modal warning owned by owner: exclamation icon, one OK button.
  virtual void warning(QWidget* owner, const QString& message, const QString& caption) = 0;
  // The open-file dialog with a Qt name filter; nothing when cancelled.
  virtual std::optional<QString> open_file(QWidget* owner, const QString& filter) = 0;
  // The save-file dialog with a Qt name filter; nothing when cancelled.
  virtual std::optional<QString> save_file(QWidget* owner, const QString& filter) = 0;
  // The About box, modal.
  virtual void about(QWidget* owner) = 0;
};

// Shows the real dialogs, built by the make_ functions below.
class DialogPrompt : public Prompt {
 public:
  void warning(QWidget* owner, const QString& message, const QString& caption) override;
  std::optional<QString> open_file(QWidget* owner, const QString& filter) override;
  std::optional<QString> save_file(QWidget* owner, const QString& filter) override;
  void about(QWidget* owner) override;
};

// Answers file dialogs from queues filled in advance and records every
// question. A file dialog asked for with an empty queue counts as cancelled
// and is recorded in unexpected.
class ScriptedPrompt : public Prompt {
 public:
  struct Warning {
    QString message;
    QString caption;
    QWidget* owner = nullptr;
  };

  // The answer to the next open (or save) dialog; nothing means Cancel.
  void answer_open(const std::optional<QString>& path) { open_answers_.push_back(path.value_or(QString())); }
  void answer_save(const std::optional<QString>& path) { save_answers_.push_back(path.value_or(QString())); }

  void warning(QWidget* owner, const QString& message, const QString& caption) override;
  std::optional<QString> open_file(QWidget* owner, const QString& filter) override;
  std::optional<QString> save_file(QWidget* owner, const QString& filter) override;
  void about(QWidget* owner) override;

  std::vector<Warning> warnings;
  std::vector<QString> open_filters;
  std::vector<QString> save_filters;
  std::vector<QString> unexpected;
  int about_boxes = 0;

 private:
  // A null string stands for Cancel.
  std::deque<QString> open_answers_;
  std::deque<QString> save_answers_;
};

// The workbench's filter form "Description|pattern|...||" as a Qt name
// filter list: each description, followed by its patterns in parentheses
// unless it already ends with exactly those, entries joined by ";;".
QString qt_file_filter(const std::string& filter);

// The dialogs DialogPrompt shows, unshown, so that their set-up can be
// checked without running them.
std::unique_ptr<QMessageBox> make_warning_box(QWidget* owner, const QString& message, const QString& caption);
// Open: any name is accepted, existing or not; no default extension.
std::unique_ptr<QFileDialog> make_open_dialog(QWidget* owner, const QString& filter);
// Save: confirms before replacing a file; no default extension.
std::unique_ptr<QFileDialog> make_save_dialog(QWidget* owner, const QString& filter);
// About Program (dialog 100).
std::unique_ptr<QDialog> make_about_box(QWidget* owner);

}  // namespace korvane
