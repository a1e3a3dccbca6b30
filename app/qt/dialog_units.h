// Dialog units: the form layouts (the control panel, the About box) are given
// in units of the form font, a quarter of its average character width across
// and an eighth of its height down.
#pragma once

#include <QFont>
#include <QRect>

namespace korvane {

struct DialogUnits {
  int base_x = 1;  // average character width in pixels
  int base_y = 1;  // character height in pixels
  // When set (by fit_across), the horizontal conversion is narrowed:
  // across_units dialog units take across_pixels pixels instead of
  // across_units * base_x / 4.
  int across_units = 0;
  int across_pixels = 0;

  // The pixel rectangle of a control at (x, y) of w x h dialog units. Both
  // edges are mapped and rounded to the nearest pixel, so neighbouring
  // controls stay aligned.
  QRect map(int x, int y, int w, int h) const;
  int map_x(int x) const;
  int map_y(int y) const;

  // These units with the horizontal conversion narrowed so that a form of
  // width_units dialog units across is at most pixels wide; unchanged where
  // the font's own conversion already fits. The vertical conversion and the
  // font stay as they are.
  DialogUnits fit_across(int width_units, int pixels) const;
};

// The units of a font: the width of "A".."Z" "a".."z" divided by 52 (rounded)
// and the font's height (ascent plus descent).
DialogUnits dialog_units(const QFont& font);

// A form font of the given face and point size. A face the machine lacks is
// replaced by a face of similar widths where there is one, else by the
// ordinary sans-serif face.
QFont form_font(const char* face, int points);

}  // namespace korvane
