// The small platform layer the workbench is written against. The Qt program
// implements it with widgets; the scripted implementation (scripted.h) serves
// the tests and korvane-cli.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/pane_picture.h"
#include "app/resource.h"
#include "core/types.h"

namespace korvane {

// What a message box tells the user about the command that showed it. The
// program shows every kind alike; korvane-cli reads the kind to decide
// whether the run goes on.
enum class MessageKind {
  Information,  // a notice on the way; the command went on (the threshold estimate)
  Outcome,      // the result of a command that did its work (Map's mapped message)
  Warning,      // the command was refused: something it needs is missing or a field is wrong
  Error,        // the command ran and failed: a file, the memory or the computation
};

// Whether the command that showed a message of this kind left its work undone.
constexpr bool is_failure(MessageKind kind) { return kind == MessageKind::Warning || kind == MessageKind::Error; }

// Drawing on a pane, in the pane's logical pixels (scrolled content
// coordinates, y downward). Colours are 0x00RRGGBB.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Fills [left, right) x [top, bottom).
  virtual void fill_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) = 0;
  // A one-pixel frame along the inside of [left, right) x [top, bottom).
  virtual void frame_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) = 0;
  // A straight one-pixel line; both end points are drawn.
  virtual void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) = 0;
  // One line of black text in the stock variable-pitch font, transparent
  // background, left-aligned and vertically centred in the rectangle.
  virtual void text(int32_t left, int32_t top, int32_t right, int32_t bottom, const std::string& text) = 0;
  // Copies a picture's words unscaled with its top-left pixel at (x, y), as
  // rows of width words; only the whole rows the picture holds are shown.
  virtual void picture(int32_t x, int32_t y, const PanePicture& picture, int32_t width, int32_t height) = 0;
  // The system's 3-D face, highlight and shadow colours.
  virtual uint32_t face_colour() const = 0;
  virtual uint32_t highlight_colour() const = 0;
  virtual uint32_t shadow_colour() const = 0;
};

// What a pane's logic asks of the window that shows it.
class PaneHost {
 public:
  virtual ~PaneHost() = default;
  // Invalidates the whole pane with its background erased and paints it at once.
  virtual void repaint() = 0;
  // Invalidates the whole pane; it is painted when the window system next
  // paints (so that a stream of mouse moves costs one paint each frame).
  virtual void invalidate() { repaint(); }
  // The scrollable size in pixels, default page and line steps.
  virtual void set_scroll_size(int32_t width, int32_t height) = 0;
  // The current scroll position (added to a click to get pane coordinates).
  virtual ImagePoint scroll_position() const = 0;
  // A modal message box owned by the pane: exclamation icon, one OK button,
  // whatever its kind.
  virtual void message_box(const std::string& message, const std::string& caption, MessageKind kind) = 0;
};

// What a command's long work sees while it runs.
class WorkProgress {
 public:
  virtual ~WorkProgress() = default;
  // Moves the panel's progress bar (0 to 100); callable from the work's thread.
  virtual void set_progress(int position) = 0;
  // Whether the user has asked the work to stop (Cancel, Esc).
  virtual bool cancel_requested() const = 0;
  // Moves the bar within a long stage, between the positions set_progress
  // reports; a runner that only shows the stages' positions ignores it.
  virtual void set_stage_progress(int position) { (void)position; }
};

// Thrown by a command's work that stops at a check of cancel_requested.
struct WorkCancelled {};

// A command split for the runner: run does the long part, reading only what
// the command handed it (copies, or document data nothing changes while it
// runs) and writing only its own results; commit then takes the results into
// the document, on the user-interface thread, with what run threw (null when
// it finished, a WorkCancelled when it stopped on request).
struct Work {
  std::function<void(WorkProgress& progress)> run;
  std::function<void(std::exception_ptr failure)> commit;
  // Whether run checks cancel_requested (the Cancel button is offered).
  bool cancellable = false;
};

// What the control panel asks of its form: controls by id, message boxes and
// the two file dialogs.
class FormHost {
 public:
  virtual ~FormHost() = default;
  virtual std::string text(int id) const = 0;
  virtual void set_text(int id, const std::string& text) = 0;
  virtual bool checked(int id) const = 0;
  virtual void set_checked(int id, bool checked) = 0;
  virtual bool enabled(int id) const = 0;
  virtual void set_enabled(int id, bool enabled) = 0;
  // Moves the progress bar (range 0 to 100) and shows it at once.
  virtual void set_progress(int id, int position) = 0;
  virtual int progress(int id) const = 0;
  // A modal message box owned by the panel: exclamation icon, one OK button,
  // whatever its kind.
  virtual void message_box(const std::string& message, const std::string& caption, MessageKind kind) = 0;
  // The standard open-file dialog (the file need not exist, read-only option
  // hidden, no default extension); nothing when cancelled. The filter is in
  // the form "PGM Files (*.pgm)|*.pgm||".
  virtual std::optional<std::string> open_file_dialog(const std::string& filter) = 0;
  // The standard save-file dialog (overwrite confirmation, no default
  // extension, read-only option hidden); nothing when cancelled.
  virtual std::optional<std::string> save_file_dialog(const std::string& filter) = 0;

  // Runs a command's work, then its commit. Here both run at once, in
  // order, on the calling thread, and cancel is never requested; a window
  // system may run the work on a thread of its own, keeping the window
  // responsive, and commit when it ends. One work runs at a time.
  virtual void run_work(Work work) {
    struct Synchronous : WorkProgress {
      explicit Synchronous(FormHost& form, int bar) : form(form), bar(bar) {}
      void set_progress(int position) override { form.set_progress(bar, position); }
      bool cancel_requested() const override { return false; }
      FormHost& form;
      int bar;
    } progress(*this, IDC_PROGRESS);
    std::exception_ptr failure;
    try {
      work.run(progress);
    } catch (...) {
      failure = std::current_exception();
    }
    work.commit(failure);
  }
  // Asks the running work to stop at its next check; nothing when none runs.
  virtual void cancel_work() {}
  // The text the main window's status bar shows where it shows no prompt;
  // an empty text brings back its idle "Ready". Nothing here.
  virtual void set_status_text(const std::string& text) { (void)text; }
};

}  // namespace korvane
