// The control panel's window: the panel's form (panel 103) laid out from
// app/panel_layout.h inside a scrolling pane, and the CControlView that
// handles its clicks.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "app/platform.h"
#include "app/qt/dialog_units.h"

namespace korvane {

class CControlView;
class CKorvaneDoc;
class Prompt;

// The form: every control of the panel at its place, reachable by id. Button
// clicks and check-box clicks (after the box has toggled itself) go to the
// panel's CControlView::OnCommand.
class PanelForm : public QWidget, public FormHost {
  Q_OBJECT

 public:
  // The form is laid out in dialog units of its font, narrowed across where
  // the font's units would make it wider than max_width pixels.
  PanelForm(Prompt& prompt, int max_width, QWidget* parent = nullptr);
  ~PanelForm() override;

  void set_view(CControlView* view) { view_ = view; }
  // The control with the given id, or null.
  QWidget* control(int id) const;
  const DialogUnits& units() const { return units_; }

  // FormHost
  std::string text(int id) const override;
  void set_text(int id, const std::string& text) override;
  bool checked(int id) const override;
  void set_checked(int id, bool checked) override;
  bool enabled(int id) const override;
  void set_enabled(int id, bool enabled) override;
  void set_progress(int id, int position) override;
  int progress(int id) const override;
  void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;
  std::optional<std::string> open_file_dialog(const std::string& filter) override;
  std::optional<std::string> save_file_dialog(const std::string& filter) override;
  // The work runs on a worker thread of its own; meanwhile the window stays
  // responsive, the application shows the busy cursor, the panel's controls
  // are disabled (but for Cancel, enabled when the work is cancellable) and
  // the work's progress reaches the bar through the event loop. When the
  // work ends, the controls and the cursor come back and the commit runs on
  // this (the user-interface) thread.
  void run_work(Work work) override;
  void cancel_work() override;
  // Passed on as status_text_changed, for the main window's status bar.
  void set_status_text(const std::string& text) override;

  // Whether a work is running (from its start to the end of its commit).
  bool working() const { return job_ != nullptr; }
  // Stops a running work for good, as the form goes: asks it to cancel,
  // waits for its thread and drops its commit.
  void stop_work();
  // As the window closes: asks a running work to cancel and drops its
  // commit, without waiting (the form waits for the thread when it goes).
  void abandon_work();
  // Tests: called on the worker thread with 0 before the work starts and
  // with every position the work reports, before the bar is moved; a test
  // holds the work there.
  std::function<void(int position)> worker_hook;

 signals:
  // The work started, and ended (emitted before its commit).
  void work_started();
  void work_finished();
  // The panel's status text changed (empty: back to the idle text).
  void status_text_changed(const QString& text);

 private:
  struct Job;
  void command(int id);
  // Ends the running work once its thread is done: controls, cursor, then
  // the commit unless dropped.
  void finish_work(bool commit);

  Prompt& prompt_;
  DialogUnits units_;
  std::map<int, QWidget*> controls_;
  CControlView* view_ = nullptr;
  std::shared_ptr<Job> job_;
  // The controls' enabled states before the work, restored when it ends.
  std::map<int, bool> enabled_before_;
  // The widget that had the focus before the work; it gets it back.
  QPointer<QWidget> focus_before_;
};

// The width of the main window's control panel column, in pixels.
inline constexpr int kControlColumnWidth = 300;

// The pane on the left of the main window. The form keeps its size; it is
// laid out to fit the column's width beside a vertical scroll bar, so the
// pane scrolls only vertically, when it is lower than the form. Tab and
// Shift+Tab cycle through the form's controls and never leave the pane.
class ControlPane : public QScrollArea {
  Q_OBJECT

 public:
  ControlPane(CKorvaneDoc& document, Prompt& prompt, QWidget* parent = nullptr);
  ~ControlPane() override;

  PanelForm& form() const { return *form_; }
  CControlView& view() const { return *view_; }

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  // The width the form may take in a column of kControlColumnWidth pixels
  // with the vertical scroll bar shown.
  int form_width_in_column() const;

  class Host : public PaneHost {
   public:
    explicit Host(ControlPane& pane) : pane_(pane) {}
    void repaint() override;
    void set_scroll_size(int32_t width, int32_t height) override;
    ImagePoint scroll_position() const override;
    void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;

   private:
    ControlPane& pane_;
  };

  Host host_{*this};
  PanelForm* form_;
  std::unique_ptr<CControlView> view_;
};

// A caption as a static label shows it: "&&" becomes "&", and a single "&"
// (which would mark a mnemonic) is dropped.
QString label_text(const char* caption);

}  // namespace korvane
