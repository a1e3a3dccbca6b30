/*
 * Decides whether a command's memory need fits in the available bytes, returning nothing when it
 * does and a sentence for the user when it does not. Each check multiplies pixel counts by a
 * per-pixel cost; those covering two pictures add the costs with saturation, so huge sizes cannot
 * wrap round to a small need. Checks on a single picture are handed to picture_memory_shortage.
 */
#include "app/picture_budget.h"

#include <limits>

#include "core/image_io.h"
#include "core/memory.h"

namespace korvane {

namespace {

// Widened before multiplying: 65536 x 65536 is 2^32, too large for 32 bits. An empty 0 x 0 picture
// gives 0.
int64_t pixels_of(const HeldPicture& p) { return int64_t{p.width} * int64_t{p.height}; }

std::string size_text(int32_t width, int32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// a + b, saturating at INT64_MAX (both are at least 0).
int64_t add_bytes(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Compares against kMax - b because a + b itself could overflow, which is undefined for signed
  // integers.
  return a > kMax - b ? kMax : a + b;
}

}  // namespace

std::optional<std::string> load_memory_shortage(int32_t width, int32_t height, const HeldPicture& other,
                                                const std::string& other_name, int64_t available) {
  // The pixel test matters because an empty slot also has detected false, yet has nothing left to
  // detect.
  const bool other_pending = pixels_of(other) > 0 && !other.detected;
  if (!other_pending) {
    return picture_memory_shortage(width, height, kLoadAndDetectBytesPerPixel, "to load and edge-detect",
                                   available);
  }
  // The other picture is already loaded, so only its detection is added, not a second load.
  const int64_t needed = add_bytes(bytes_for_pixels(int64_t{width} * int64_t{height}, kLoadAndDetectBytesPerPixel),
                                   bytes_for_pixels(pixels_of(other), kDetectBytesPerPixel));
  // An exact fit is accepted.
  if (needed <= available) return std::nullopt;
  return "The picture is " + size_text(width, height) + " pixels and needs about " + memory_text(needed) +
         " to load and edge-detect beside the " + size_text(other.width, other.height) + " " + other_name +
         " picture; " + memory_text(available) + " is available.";
}

std::optional<std::string> detection_memory_shortage(int32_t width, int32_t height, int64_t available) {
  return picture_memory_shortage(width, height, kDetectBytesPerPixel, "to edge-detect", available);
}

std::optional<std::string> robust_memory_shortage(const HeldPicture& template_picture,
                                                  const HeldPicture& test_picture, int64_t available) {
  // Only the sizes are read; the detected flags are not checked here, so the caller must ensure
  // both pictures are detected.
  const int64_t needed = add_bytes(bytes_for_pixels(pixels_of(template_picture), kRobustBytesPerPixel),
                                   bytes_for_pixels(pixels_of(test_picture), kRobustBytesPerPixel));
  if (needed <= available) return std::nullopt;
  return "Robust Mapping of the " + size_text(template_picture.width, template_picture.height) + " template and " +
         size_text(test_picture.width, test_picture.height) + " test pictures needs about " + memory_text(needed) +
         " of memory; " + memory_text(available) +
         " is available. Untick Robust Mapping or use smaller pictures.";
}

}  // namespace korvane
