/*
 * In-memory versions of the panel form, the picture pane and the canvas, which need no window.
 * ScriptedForm keeps the state of the panel's controls, answers file dialogs from queues and
 * passes clicks on to the control view. ScriptedPane and ScriptedForm log what is asked of them
 * and call optional hooks. RecordingCanvas logs its drawing calls and also paints them, except
 * text, into a small raster whose pixels can be read back.
 */
#include "app/scripted.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "app/bresenham.h"
#include "app/panel_layout.h"
#include "app/views.h"

namespace korvane {

// ---- ScriptedForm --------------------------------------------------------

ScriptedForm::ScriptedForm() {
  for (const ControlSpec& item : panel_controls()) {
    // Items with a negative id get no state, so looking one up throws.
    if (item.id >= 0) controls_[item.id] = Control{};
  }
}

// Uses find rather than operator[], so a wrong id throws instead of quietly adding a control.
ScriptedForm::Control& ScriptedForm::at(int id) {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw std::out_of_range("the panel has no control " + std::to_string(id));
  return it->second;
}

const ScriptedForm::Control& ScriptedForm::control(int id) const {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw std::out_of_range("the panel has no control " + std::to_string(id));
  return it->second;
}

std::string ScriptedForm::text(int id) const { return control(id).text; }
void ScriptedForm::set_text(int id, const std::string& text) { at(id).text = text; }
bool ScriptedForm::checked(int id) const { return control(id).checked; }
void ScriptedForm::set_checked(int id, bool checked) { at(id).checked = checked; }
bool ScriptedForm::enabled(int id) const { return control(id).enabled; }
void ScriptedForm::set_enabled(int id, bool enabled) { at(id).enabled = enabled; }

void ScriptedForm::set_progress(int id, int position) {
  at(id).progress = position;
  // The list keeps the whole sequence, repeats included, but not the control's id; progress()
  // gives just the latest position.
  progress_positions.push_back(position);
}

int ScriptedForm::progress(int id) const { return control(id).progress; }

void ScriptedForm::message_box(const std::string& message, const std::string& caption, MessageKind kind) {
  const MessageBox box{message, caption, kind};
  // Logged before the hook runs, so the hook finds this box last in messages. It receives the
  // local copy, which stays valid even if the hook changes the list.
  messages.push_back(box);
  if (on_message) on_message(box);
}

std::optional<std::string> ScriptedForm::open_file_dialog(const std::string& filter) {
  open_filters.push_back(filter);
  // An empty queue acts as Cancel; the filter has been logged by then.
  if (open_answers.empty()) return std::nullopt;
  std::string path = std::move(open_answers.front());
  open_answers.pop_front();
  return path;
}

std::optional<std::string> ScriptedForm::save_file_dialog(const std::string& filter) {
  save_filters.push_back(filter);
  if (save_answers.empty()) return std::nullopt;
  std::string path = std::move(save_answers.front());
  save_answers.pop_front();
  return path;
}

// Imitates a user's click. A check box flips first, so that OnCommand already reads the new state
// through checked(); other kinds just send the command. The enabled flag is not consulted, and the
// result is what the panel returned.
bool ScriptedForm::click(CControlView& panel, int id) {
  for (const ControlSpec& item : panel_controls()) {
    if (item.id == id && item.kind == ControlKind::CheckBox) {
      Control& c = at(id);
      c.checked = !c.checked;
    }
  }
  return panel.OnCommand(id);
}

// ---- ScriptedPane --------------------------------------------------------

void ScriptedPane::repaint() {
  // Counted before the hook, which therefore sees 1 on the first repaint. The hook runs inside
  // this call, so its work is done when repaint returns.
  ++repaints;
  if (on_repaint) on_repaint();
}

void ScriptedPane::set_scroll_size(int32_t width, int32_t height) { scroll_sizes.emplace_back(width, height); }

void ScriptedPane::message_box(const std::string& message, const std::string& caption, MessageKind kind) {
  const MessageBox box{message, caption, kind};
  messages.push_back(box);
  if (on_message) on_message(box);
}

// ---- RecordingCanvas -----------------------------------------------------

RecordingCanvas::RecordingCanvas(int32_t raster_width, int32_t raster_height)
    : width_(std::max(raster_width, 0)), height_(std::max(raster_height, 0)) {
  raster_.assign(std::size_t(width_) * std::size_t(height_), 0xFFFFFF);
}

// Points outside the raster are dropped, so callers need not clip. Pixels are stored row by row:
// at width 10, point (3, 2) is element 2 * 10 + 3 = 23.
void RecordingCanvas::plot(int64_t x, int64_t y, uint32_t rgb) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  raster_[std::size_t(y) * std::size_t(width_) + std::size_t(x)] = rgb;
}

void RecordingCanvas::fill(int64_t left, int64_t top, int64_t right, int64_t bottom, uint32_t rgb) {
  // Clipping before the loops bounds the work by the raster's size, however large the rectangle:
  // columns -5 to 3 become 0 to 3, with 3 itself left out.
  const int64_t x0 = std::max<int64_t>(left, 0);
  const int64_t y0 = std::max<int64_t>(top, 0);
  const int64_t x1 = std::min<int64_t>(right, width_);
  const int64_t y1 = std::min<int64_t>(bottom, height_);
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) plot(x, y, rgb);
}

void RecordingCanvas::fill_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
  calls.push_back({Kind::FillRect, left, top, right, bottom, rgb, {}});
  fill(left, top, right, bottom, rgb);
}

void RecordingCanvas::frame_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
  // An empty or reversed frame is logged as well, though it paints nothing.
  calls.push_back({Kind::FrameRect, left, top, right, bottom, rgb, {}});
  if (right <= left || bottom <= top) return;
  // Widened to 64 bits before adding or subtracting 1, so coordinates at the limits of int32_t
  // cannot overflow.
  fill(left, top, right, int64_t(top) + 1, rgb);
  fill(left, int64_t(bottom) - 1, right, bottom, rgb);
  fill(left, top, int64_t(left) + 1, bottom, rgb);
  fill(int64_t(right) - 1, top, right, bottom, rgb);
}

void RecordingCanvas::line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) {
  calls.push_back({Kind::Line, x0, y0, x1, y1, rgb, {}});
  // Without a raster there is no point in walking a line that may be very long.
  if (raster_.empty()) return;
  // Over 64-bit coordinates; both ends are drawn.
  for_each_line_pixel(x0, y0, x1, y1, [&](int64_t x, int64_t y) { plot(x, y, rgb); });
}

void RecordingCanvas::text(int32_t left, int32_t top, int32_t right, int32_t bottom, const std::string& text) {
  // Text is logged with colour 0 and leaves the raster untouched.
  calls.push_back({Kind::Text, left, top, right, bottom, 0, text});
}

void RecordingCanvas::picture(int32_t x, int32_t y, const PanePicture& picture, int32_t width, int32_t height) {
  // Here the last two coordinates of the call hold the width and height, not the right and bottom
  // edges.
  calls.push_back({Kind::Picture, x, y, width, height, 0, {}});
  if (raster_.empty() || width <= 0 || height <= 0) return;
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      const int64_t i = r * width + c;
      // The limit is checked for each pixel, so a partly filled last row is plotted too: 10 pixels
      // at width 4 give two full rows and 2 pixels of the third.
      if (i < picture.size()) plot(x + c, y + r, picture[i] & 0xFFFFFF);
    }
  }
}

// Copies the matching calls in the order they were made.
std::vector<RecordingCanvas::Call> RecordingCanvas::calls_of(Kind kind) const {
  std::vector<Call> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [kind](const Call& c) { return c.kind == kind; });
  return out;
}

uint32_t RecordingCanvas::pixel(int32_t x, int32_t y) const {
  // The value for a point outside has its top byte set, which tells it apart from the white
  // background 0x00FFFFFF.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0xFFFFFFFF;
  return raster_[std::size_t(y) * std::size_t(width_) + std::size_t(x)];
}

}  // namespace korvane
