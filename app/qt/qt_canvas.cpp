/*
 * Draws the picture views' rectangles, lines, text and pictures through a QPainter, converting
 * between 0x00RRGGBB words and QColor. Rectangles are half-open: right and bottom lie just
 * outside. The line and text calls restore the painter's state when done, and a picture is cut
 * down to its visible part before its pixels are expanded.
 */
#include "app/qt/qt_canvas.h"

#include <QImage>
#include <QPainter>
#include <QPen>

#include <algorithm>

namespace korvane {

namespace {

// 0xFF8000 gives red 255, green 128, blue 0; the top byte is ignored and the colour is opaque.
QColor colour_of(uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

uint32_t rgb_of(const QColor& colour) {
  return (static_cast<uint32_t>(colour.red()) << 16) | (static_cast<uint32_t>(colour.green()) << 8) |
         static_cast<uint32_t>(colour.blue());
}

}  // namespace

// The painter is held by reference and must outlive the canvas; the palette and font are copies.
QtCanvas::QtCanvas(QPainter& painter, const QPalette& palette, const QFont& font)
    : painter_(painter), palette_(palette), font_(font) {
  painter_.setRenderHint(QPainter::Antialiasing, false);
}

void QtCanvas::fill_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
  // With left 2 and right 5 the columns 2, 3 and 4 are filled; an empty or reversed rectangle
  // draws nothing.
  if (right <= left || bottom <= top) return;
  painter_.fillRect(QRect(left, top, right - left, bottom - top), colour_of(rgb));
}

void QtCanvas::frame_rect(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t rgb) {
  if (right <= left || bottom <= top) return;
  const QColor colour = colour_of(rgb);
  const int width = right - left;
  const int height = bottom - top;
  // The four strips lie inside the rectangle and overlap at the corners, which does no harm with
  // an opaque colour.
  painter_.fillRect(QRect(left, top, width, 1), colour);
  painter_.fillRect(QRect(left, bottom - 1, width, 1), colour);
  painter_.fillRect(QRect(left, top, 1, height), colour);
  painter_.fillRect(QRect(right - 1, top, 1, height), colour);
}

void QtCanvas::line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) {
  QPen pen(colour_of(rgb));
  pen.setWidth(1);
  // A cosmetic pen keeps its width under a scaling transform.
  pen.setCosmetic(true);
  pen.setCapStyle(Qt::SquareCap);
  painter_.save();
  painter_.setRenderHint(QPainter::Antialiasing, false);
  painter_.setPen(pen);
  painter_.setBrush(Qt::NoBrush);
  painter_.drawLine(x0, y0, x1, y1);
  // Both end points belong to the line whatever the rasteriser's rule for
  // the last pixel.
  painter_.drawPoint(x0, y0);
  painter_.drawPoint(x1, y1);
  painter_.restore();
}

void QtCanvas::text(int32_t left, int32_t top, int32_t right, int32_t bottom, const std::string& text) {
  painter_.save();
  painter_.setFont(font_);
  painter_.setPen(Qt::black);
  painter_.setBackgroundMode(Qt::TransparentMode);
  painter_.drawText(QRect(left, top, right - left, bottom - top),
                    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, QString::fromStdString(text));
  painter_.restore();
}

void QtCanvas::picture(int32_t x, int32_t y, const PanePicture& picture, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return;
  // Only whole rows the picture holds are shown.
  const int64_t rows = std::min<int64_t>(height, picture.size() / width);
  if (rows <= 0) return;
  // The picture keeps a byte or less a pixel; only the part that can reach
  // the device (a pane's visible area) is expanded into 0x00RRGGBB words,
  // which is what Format_RGB32 holds (its top byte is ignored), and drawn
  // unscaled at its place.
  QRect reach;
  if (QPaintDevice* device = painter_.device()) reach = QRect(0, 0, device->width(), device->height());
  // Maps the device back into canvas coordinates: with the pane scrolled 100 to the right and 400
  // wide, columns 100 to 499 can be seen.
  QRect shown = painter_.worldTransform().inverted().mapRect(reach);
  if (painter_.hasClipping()) shown &= painter_.clipBoundingRect().toAlignedRect();
  // After this cut, the rows and columns computed below stay inside the picture, so expand is not
  // asked for pixels beyond its size.
  shown &= QRect(x, y, width, static_cast<int>(rows));
  if (shown.isEmpty()) return;
  QImage image(shown.width(), shown.height(), QImage::Format_RGB32);
  if (image.isNull()) return;
  const int64_t left = shown.left() - int64_t{x};
  for (int r = 0; r < shown.height(); ++r) {
    // With the picture at (20, 10), width 300 and the shown part starting at (100, 110), left is
    // 80 and row is 100, so reading starts at 100 * 300 + 80 = 30080. The 64-bit type keeps this
    // product from overflowing.
    const int64_t row = shown.top() + int64_t{r} - y;
    picture.expand(row * width + left, shown.width(), reinterpret_cast<uint32_t*>(image.scanLine(r)));
  }
  painter_.drawImage(shown.topLeft(), image);
}

// These three read the Active group, so the colours do not change when the window loses
// activation.
uint32_t QtCanvas::face_colour() const { return rgb_of(palette_.color(QPalette::Active, QPalette::Button)); }
uint32_t QtCanvas::highlight_colour() const { return rgb_of(palette_.color(QPalette::Active, QPalette::Light)); }
uint32_t QtCanvas::shadow_colour() const { return rgb_of(palette_.color(QPalette::Active, QPalette::Dark)); }

}  // namespace korvane
