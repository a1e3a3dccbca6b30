// The picture panes' drawing surface over a QPainter.
#pragma once

#include <QFont>
#include <QPalette>

#include "app/platform.h"

class QPainter;

namespace korvane {

// Draws in the painter's current coordinates (the pane translates it by the
// scroll position). Lines are aliased and one pixel wide whatever the
// painter's transform; the 3-D colours come from the palette's button colours.
class QtCanvas : public Canvas {
 public:
  QtCanvas(QPainter& painter, const QPalette& palette, const QFont& font);

  void fill_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) override;
  void frame_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) override;
  void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) override;
  void text(int32_t left, int32_t top, int32_t right, int32_t bottom, const std::string& text) override;
  void picture(int32_t x, int32_t y, const PanePicture& picture, int32_t width, int32_t height) override;
  uint32_t face_colour() const override;
  uint32_t highlight_colour() const override;
  uint32_t shadow_colour() const override;

 private:
  QPainter& painter_;
  QPalette palette_;
  QFont font_;
};

}  // namespace korvane
