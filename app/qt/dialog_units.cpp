#include "app/qt/dialog_units.h"

#include <QFontMetrics>
#include <QStringList>

#include <algorithm>

namespace korvane {

namespace {

// a * b / c rounded to the nearest integer, halves away from zero.
int mul_div(int a, int b, int c) {
  const long long p = static_cast<long long>(a) * b;
  const long long q = p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
  return static_cast<int>(q);
}

}  // namespace

int DialogUnits::map_x(int x) const {
  return across_units > 0 ? mul_div(x, across_pixels, across_units) : mul_div(x, base_x, 4);
}
int DialogUnits::map_y(int y) const { return mul_div(y, base_y, 8); }

QRect DialogUnits::map(int x, int y, int w, int h) const {
  const int left = map_x(x);
  const int top = map_y(y);
  return QRect(left, top, map_x(x + w) - left, map_y(y + h) - top);
}

DialogUnits DialogUnits::fit_across(int width_units, int pixels) const {
  DialogUnits fitted = *this;
  if (width_units > 0 && map_x(width_units) > pixels) {
    fitted.across_units = width_units;
    fitted.across_pixels = std::max(1, pixels);
  }
  return fitted;
}

DialogUnits dialog_units(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  DialogUnits units;
  units.base_x = std::max(1, (width / 26 + 1) / 2);
  units.base_y = std::max(1, metrics.height());
  return units;
}

QFont form_font(const char* face, int points) {
  QFont font;
  // Where the face is missing, faces of about its character widths stand in,
  // so that the forms keep the proportions they were laid out for; the
  // ordinary sans-serif face comes last.
  font.setFamilies(QStringList{QString::fromLatin1(face), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans Narrow")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(points);
  return font;
}

}  // namespace korvane
