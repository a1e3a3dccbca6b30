// A scripted implementation of the platform layer: forms, panes and a
// canvas that record what the workbench asks of them. The tests and
// korvane-cli drive the workbench's own commands through it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/platform.h"
#include "core/types.h"

namespace korvane {

class CControlView;

// One message box as shown: its text, its caption and its kind (a warning
// unless given).
struct MessageBox {
  std::string message;
  std::string caption;
  MessageKind kind = MessageKind::Warning;
  friend bool operator==(const MessageBox&, const MessageBox&) = default;
  friend std::ostream& operator<<(std::ostream& out, const MessageBox& box) {
    static const char* const kinds[] = {"information", "outcome", "warning", "error"};
    return out << '[' << box.caption << "] " << box.message << " (" << kinds[int(box.kind)] << ')';
  }
};

using MessageCallback = std::function<void(const MessageBox& box)>;

// The control panel's form with every control of panel 103 by id. Controls
// start enabled, unchecked, empty and at progress 0.
class ScriptedForm : public FormHost {
 public:
  struct Control {
    std::string text;
    bool checked = false;
    bool enabled = true;
    int progress = 0;
  };

  ScriptedForm();

  // Throws std::out_of_range for an id the panel does not have.
  std::string text(int id) const override;
  void set_text(int id, const std::string& text) override;
  bool checked(int id) const override;
  void set_checked(int id, bool checked) override;
  bool enabled(int id) const override;
  void set_enabled(int id, bool enabled) override;
  void set_progress(int id, int position) override;
  int progress(int id) const override;
  void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;
  // Answer with the next queued path; cancel when the queue is empty.
  std::optional<std::string> open_file_dialog(const std::string& filter) override;
  std::optional<std::string> save_file_dialog(const std::string& filter) override;
  void set_status_text(const std::string& text) override { status_texts.push_back(text); }

  // A click as the user makes it: a check box toggles first, then the panel
  // handles the command. Returns what OnCommand returns.
  bool click(CControlView& panel, int id);

  const Control& control(int id) const;

  std::deque<std::string> open_answers;
  std::deque<std::string> save_answers;
  std::vector<std::string> open_filters;  // the filter of every open dialog shown
  std::vector<std::string> save_filters;  // the filter of every save dialog shown
  std::vector<MessageBox> messages;
  std::vector<int> progress_positions;  // every position set, in order
  std::vector<std::string> status_texts;  // every status text set, in order
  MessageCallback on_message;           // called for every message box, when set

 private:
  Control& at(int id);
  std::map<int, Control> controls_;
};

// A picture pane's window.
class ScriptedPane : public PaneHost {
 public:
  void repaint() override;
  void set_scroll_size(int32_t width, int32_t height) override;
  ImagePoint scroll_position() const override { return scroll_; }
  void message_box(const std::string& message, const std::string& caption, MessageKind kind) override;

  void set_scroll_position(ImagePoint position) { scroll_ = position; }

  int repaints = 0;
  std::vector<std::pair<int32_t, int32_t>> scroll_sizes;  // every size set, in order
  std::vector<MessageBox> messages;
  MessageCallback on_message;      // called for every message box, when set
  std::function<void()> on_repaint;  // called for every repaint, when set

 private:
  ImagePoint scroll_{};
};

// A canvas that records every drawing call and, when given a size, also
// paints into a pixel raster (0x00RRGGBB, starting white) so that tests can
// look at the result.
class RecordingCanvas : public Canvas {
 public:
  enum class Kind { FillRect, FrameRect, Line, Text, Picture };
  struct Call {
    Kind kind;
    int32_t a = 0, b = 0, c = 0, d = 0;  // rectangle, line ends, or picture position and size
    uint32_t rgb = 0;
    std::string text;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit RecordingCanvas(int32_t raster_width = 0, int32_t raster_height = 0);

  void fill_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) override;
  void frame_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) override;
  void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) override;
  void text(int32_t left, int32_t top, int32_t right, int32_t bottom, const std::string& text) override;
  void picture(int32_t x, int32_t y, const PanePicture& picture, int32_t width, int32_t height) override;
  uint32_t face_colour() const override { return 0xC0C0C0; }
  uint32_t highlight_colour() const override { return 0xFFFFFF; }
  uint32_t shadow_colour() const override { return 0x808080; }

  // The calls of one kind, in order.
  std::vector<Call> calls_of(Kind kind) const;
  // A raster pixel; 0xFFFFFFFF outside the raster or without one.
  uint32_t pixel(int32_t x, int32_t y) const;
  int32_t raster_width() const { return width_; }
  int32_t raster_height() const { return height_; }

  std::vector<Call> calls;

 private:
  void plot(int64_t x, int64_t y, uint32_t rgb);
  void fill(int64_t left, int64_t top, int64_t right, int64_t bottom, uint32_t rgb);
  int32_t width_;
  int32_t height_;
  std::vector<uint32_t> raster_;
};

}  // namespace korvane
