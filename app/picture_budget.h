// What the pictures' commands cost per pixel, and the checks that refuse a
// Load, an Edge Detect & Sample or a Robust Mapping the memory cannot hold.
// The figures were measured on the heap (bench/memory_bench, Load, Edge
// Detect & Sample and Map through the control panel on 4096 x 4096
// pictures) and checked against the maximum resident set size of
// korvane-cli runs at 2048 x 2048 and 4096 x 4096.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

// Edge Detect & Sample of a loaded picture beyond what the loaded picture
// holds: the detector's rasters (the edge maps, the tracing marks and the
// two 16-bit differences), the banded pass's and the tracing's scratch and
// the pane's edge bits (heap peak of a re-run on all cores, 12.2 B/px, less
// the loaded picture and its pane, 1.1 B/px: 11.1 B/px; 8.4 B/px of
// resident memory for a whole first run).
inline constexpr int64_t kDetectBytesPerPixel = 12;

// The robust stage of Map per pixel of both pictures together, beyond the
// two detected pictures: mostly the test picture's direction channels (three
// bytes a pixel), the final evidence's verdicts (two bits) and carried edges
// (a byte) and the template's mapped edge points (16 bytes an edge pixel),
// less the detectors' re-run rasters (two bytes a pixel of each picture),
// which Map gives back first. The heap peak of a robust Map on a 4096 x 4096
// pebble pair is 2.1-2.4 B per pixel of one picture beyond the detected
// pair (1.2 B/px); the figure keeps room for edge maps denser than that
// pair's, whose mapped points grow with their edge pixels. The grey stages
// work on copies of bounded size, which this leaves out.
inline constexpr int64_t kRobustBytesPerPixel = 4;

// A picture the document holds: its size (0 x 0 when none is loaded) and
// whether its edges have been detected.
struct HeldPicture {
  int32_t width = 0;
  int32_t height = 0;
  bool detected = false;
};

// Loading a width x height picture as the template (or test) picture: it
// is loaded and edge-detected (kLoadAndDetectBytesPerPixel), and so is the
// other picture when it is loaded and not yet detected (other_name is
// "template" or "test"). Nothing when that fits in the available bytes,
// else the sentence for the user.
std::optional<std::string> load_memory_shortage(int32_t width, int32_t height, const HeldPicture& other,
                                                const std::string& other_name, int64_t available);

// Edge Detect & Sample of a loaded width x height picture.
std::optional<std::string> detection_memory_shortage(int32_t width, int32_t height, int64_t available);

// Map's robust stage over the two detected pictures.
std::optional<std::string> robust_memory_shortage(const HeldPicture& template_picture,
                                                  const HeldPicture& test_picture, int64_t available);

}  // namespace korvane
