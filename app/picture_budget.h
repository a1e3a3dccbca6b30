// What the pictures' commands cost per pixel, and the checks that refuse a
// Load, an Edge Detect & Sample or a Robust Mapping the memory cannot hold.
// The figures were measured with /usr/bin/time -v (maximum resident set
// size) on korvane-cli runs over generated pictures with real structure
// (random discs and rectangles with noise) at 2048 x 2048 and 4096 x 4096;
// both sizes gave the same figures within half a byte a pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane {

// Edge Detect & Sample of a loaded picture beyond what the loaded picture
// holds: the detector's working copy and rasters, the smoothing buffers and
// the new pane picture (peak of one picture's run, 33.9 B/px, less the
// loaded picture and its pane, 5.9 B/px: 28.1 B/px).
inline constexpr int64_t kDetectBytesPerPixel = 29;

// The robust stage of Map per pixel of both pictures together, beyond the
// two detected pictures: mostly the test picture's direction channels (eight
// distance transforms with their nearest-edge indices and the edge normals)
// and the template's edge points (peak of a robust run on a 2048 x 2048
// pair, 616 MB, less the two detected pictures, 243 MB, over 2 x 2048 x 2048
// pixels: 45.5 B/px).
inline constexpr int64_t kRobustBytesPerPixel = 46;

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
