// The result picture people look at: the test picture in grey with each
// located feature drawn over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"

namespace korvane {

// Colours of the overlay (0x00RRGGBB). Every mark is drawn in a saturated
// colour inside a one-pixel dark halo, so that it reads on any grey.
inline constexpr uint32_t kOverlayHull = 0xFFFF00;      // yellow
inline constexpr uint32_t kOverlayCentre = 0xFF00FF;    // magenta
inline constexpr uint32_t kOverlayLabel = 0xFFFF00;     // the box number, as its hull
inline constexpr uint32_t kOverlayQuality = 0x00FFFF;   // cyan
inline constexpr uint32_t kOverlayDoubtful = 0xFF8000;  // orange
inline constexpr uint32_t kOverlayHalo = 0x000000;

// The alignment quality written in the top-left corner, as "quality 0.93"
// (" doubtful" added when the alignment is doubtful).
struct OverlayQuality {
  double value = 0;
  bool doubtful = false;
};

// The integer scale of the marks' size (the font's pixels, the cross's
// reach) for a picture: 1 below 320 pixels on the shorter side, 2 up to
// 639, and so on, at most 4. Lines stay one pixel wide.
int32_t overlay_scale(int32_t width, int32_t height);

// The picture (width * height grey bytes) as grey 0x00RRGGBB words, with
// per feature k (in order) its hull as a closed outline of straight lines
// (one point: a dot; two: one line), an upright cross of reach
// 3 * overlay_scale() through its centre, and, when the centre is inside the
// picture, its number k + 1 above and right of the cross (below or left of
// it where the picture ends); and the quality, when given, in the top-left
// corner.
// Numbers and the quality stand on a dark plate one pixel larger than
// their text. Later marks cover earlier ones, and every mark's halo (the pixels around
// it that no mark covers) is dark; pixels that neither a mark nor a halo
// covers keep their grey. Marks are clipped to the picture; hulls and centres
// are in picture pixels and may lie anywhere. A picture shorter than
// width * height gives black for the pixels it lacks.
DisplayBuffer render_overlay(const GreyImage& picture, int32_t width, int32_t height,
                             const std::vector<PointList>& hulls, const PointList& centres,
                             const std::optional<OverlayQuality>& quality);

}  // namespace korvane
