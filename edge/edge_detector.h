// The edge detector: integer Gaussian smoothing, four directional
// differences, classification by dominant direction and zero crossing,
// then optional hysteresis and thinning.
#pragma once

#include <cstdint>
#include <vector>

#include "core/raster.h"
#include "core/shared_picture.h"
#include "core/types.h"

namespace korvane {

// Edge-map codes. 0 is no edge; every non-zero value is an edge pixel.
enum : uint8_t {
  EDGE_NONE = 0,
  EDGE_BRIDGE = 5,
  EDGE_X = 252,
  EDGE_Y = 253,
  EDGE_UP = 254,
  EDGE_DOWN = 255,
};

// Rasters are row-major from the top row; an empty raster means "none".
// Pixels are addressed (row, column).
class EdgeDetector {
 public:
  EdgeDetector(SharedPicture image = {}, int32_t width = 0, int32_t height = 0);
  ~EdgeDetector() = default;
  EdgeDetector(const EdgeDetector&) = delete;
  EdgeDetector& operator=(const EdgeDetector&) = delete;
  // Moving hands over every raster and field; the source is left released.
  EdgeDetector(EdgeDetector&& other) noexcept;
  EdgeDetector& operator=(EdgeDetector&& other) noexcept;

  // Frees every raster and zeroes every field.
  void release();
  // Readies a detector that has run before on this picture for running
  // again in place, reusing its rasters: checks sigma as image_detect does
  // (throwing before anything changes), makes room for every raster the
  // run will need, and resets direction and low_threshold as on a new
  // detector. Returns false, changing nothing, when there are no rasters of
  // the picture's size to reuse.
  bool prepare_rerun(double sigma, bool hysteresis, bool thinning);
  // Throws std::invalid_argument "Sigma is too large for this picture." when
  // sigma's kernel is longer than twice the picture's larger side.
  void refuse_kernel_beyond_picture(double sigma) const;
  // Frees what only a later run would reuse: the first map that hysteresis
  // keeps in edge_map_hi and the tracing's working raster. The finished map,
  // the differences and the picture stay as they are; a re-run allocates
  // the two again.
  void release_working_rasters();
  // release(), then takes the new image.
  void set_image(SharedPicture image, int32_t width, int32_t height);

  // The finished edge map with the horizontal and vertical differences it
  // was classified from, as the alignment reads them.
  EdgeRasters rasters() const { return {edge_map.data(), diff_x.data(), diff_y.data(), width, height}; }

  // Detection, in calling order: make_kernel, image_smooth, the four
  // differences, the estimate when threshold is 0 (written back into
  // threshold), then edge_map = image_edges(threshold). Throws
  // std::invalid_argument with a sentence for the user when sigma is not a
  // finite number greater than 0, is too large, or gives a kernel longer
  // than twice the picture's larger side.
  const Raster<uint8_t>& image_detect(double sigma, int32_t& threshold);
  // kernel[i] = trunc(255 exp(-(i - r)^2 / (2 sigma^2))) for n = trunc(6
  // sigma) raised to the next odd number, r = n / 2; kernel_norm = (sum of
  // the weights)^2. Throws std::invalid_argument before changing any field
  // when sigma is refused; the kernel may hold at most kMaxKernelSize weights.
  void make_kernel(double sigma);
  // The number of kernel weights for sigma, n = trunc(6 sigma) raised to
  // the next odd number; throws as make_kernel does for a refused sigma.
  static int32_t kernel_size_for(double sigma);
  // smoothed = the image convolved with the kernel along rows, then columns,
  // divided once by the norm (truncating). Beyond the first pixel the border
  // reflects without repeating it (-1 reads 1), beyond the last with
  // repetition (W reads W - 1). Picks 32-bit sums whenever the largest
  // possible sum (255 x the norm) fits in them, else 64-bit sums; both give
  // the same smoothed image.
  void image_smooth();
  void image_smooth_32();
  void image_smooth_64();
  // D(p) = smoothed(p + s) - smoothed(p - s) for the direction's step s
  // (x: (0, 1), y: (1, 0), up: (1, -1), down: (1, 1)); a neighbour's
  // coordinate outside the picture is replaced by the pixel's own. Not
  // halved. The smoothed values of a picture lie in 0 .. 255, so every
  // difference fits 16 bits; a smoothed raster set by hand whose differences
  // do not throws std::logic_error.
  void image_diff_x();
  void image_diff_y();
  void image_diff_up();
  void image_diff_down();
  // All four differences in one pass (what image_detect does).
  void image_differences();
  // trunc(((sum of |diff_x|) x 3.0 / width / height) x 1.25), in double.
  int32_t estimate_threshold() const;
  // classify_pixel of every pixel, row-major.
  Raster<uint8_t> image_edges(int32_t threshold) const;
  // The direction of the largest magnitude among |Dx|, |Dy|, trunc(|Du| /
  // 1.414), trunc(|Dd| / 1.414) (ties keep the earlier, in that order); 0
  // unless that magnitude exceeds the threshold, else that direction's
  // zero-crossing test (252, 253, 254 or 255, or 0). Like classify_fast,
  // image_edge_map_lo and the diagonal second differences and zero-crossing
  // tests it reads the four difference rasters, which image_detect leaves
  // and run_edge_detector does not; without them these throw
  // std::logic_error.
  uint8_t classify_pixel(int32_t row, int32_t column, int32_t threshold) const;
  // The same result as classify_pixel, with the arithmetic inlined away from
  // the border (used where many single pixels are classified).
  uint8_t classify_fast(int32_t row, int32_t column, int32_t threshold) const;

  // D(p) - D(p - s) inside each direction's valid range (x: 2 <= column <=
  // W - 2; y: 2 <= row <= H - 2; both diagonals: both), 0 outside it.
  int32_t second_diff_x(int32_t row, int32_t column) const;
  int32_t second_diff_y(int32_t row, int32_t column) const;
  int32_t second_diff_up(int32_t row, int32_t column) const;
  int32_t second_diff_down(int32_t row, int32_t column) const;
  // The direction's code when the second difference at p and at p + s lie on
  // different sides of "greater than 0" (0 counts as not greater), else 0.
  uint8_t zero_cross_x(int32_t row, int32_t column) const;
  uint8_t zero_cross_y(int32_t row, int32_t column) const;
  uint8_t zero_cross_up(int32_t row, int32_t column) const;
  uint8_t zero_cross_down(int32_t row, int32_t column) const;

  // Hysteresis and thinning.
  //
  // Keeps the detection's map in edge_map_hi and builds a new edge_map: every
  // first-map pixel in row-major order takes its code and is traced forward,
  // then backward, adding pixels that pass the low classification and writing
  // EDGE_BRIDGE into one-pixel gaps. The result is exactly that of the
  // depth-first recursive procedure, run on an explicit stack. Works after
  // image_detect (on the four difference rasters) and after
  // run_edge_detector (classifying again from the picture).
  const Raster<uint8_t>& image_hysteresis(int32_t low);
  // classify_pixel at low_threshold; the chosen direction is kept in direction.
  uint8_t image_edge_map_lo(int32_t row, int32_t column);
  // 1 when the pixel is set in the map being built, or passes the low
  // classification (it is then set and traced further in the same sense);
  // 0 outside the picture or otherwise.
  int edge_at_fwd(int32_t row, int32_t column);
  int edge_at_bwd(int32_t row, int32_t column);
  // One tracing step from a set pixel, along its code's edge in one sense:
  // (not E(t) and E(a)) or (not E(b1) and not E(b2) and (E(d1) or E(d2))),
  // evaluated left to right, bridges t. A bridge pixel is never traced from;
  // a value other than 5 or 252..255 throws the step's "error in case
  // statements." text.
  void image_neighbor_fwd(int32_t row, int32_t column);
  void image_neighbor_bwd(int32_t row, int32_t column);
  // One in-place raster pass over the inner pixels: a pixel with two or more
  // direct neighbours set is cleared unless those neighbours form two or more
  // separate runs around it. The outermost rows and columns never change.
  const Raster<uint8_t>& image_thin();

  // Fields, in their documented order.
  Raster<uint8_t> edge_map;
  Raster<uint8_t> edge_map_hi;
  // The picture, shared with every detector working on it (read-only).
  SharedPicture image;
  int32_t width = 0;
  int32_t height = 0;
  int32_t kernel_norm = 0;  // (sum of the kernel weights) squared
  int32_t kernel_size = 0;
  int32_t kernel_radius = 0;
  int32_t direction = 0;
  int32_t low_threshold = 0;
  // smoothed and the four differences as image_detect leaves them;
  // run_edge_detector keeps only diff_x and diff_y (the alignment reads them)
  // and leaves smoothed, diff_up and diff_down empty.
  Raster<int32_t> smoothed;
  Raster<int16_t> diff_x;
  Raster<int16_t> diff_y;
  Raster<int16_t> diff_up;
  Raster<int16_t> diff_down;
  std::vector<int32_t> kernel;
  // The full (sum of the kernel weights) squared; kernel_norm holds the same
  // value when it fits in 32 bits and INT32_MAX otherwise.
  int64_t kernel_norm_wide = 0;

  static constexpr int32_t kMaxKernelSize = (1 << 20) - 1;
  // Pixels of frame on each side of the hysteresis working raster.
  static constexpr int64_t kTraceFrame = 2;

 private:
  friend const Raster<uint8_t>& run_edge_detector(EdgeDetector&, bool, bool, double, int32_t&);

  // The detection of run_edge_detector: the same edge_map, threshold and
  // kernel as image_detect, computed in one pass over bands of rows that stay
  // in cache (smoothing, the four differences and the classification), which
  // writes only edge_map, diff_x and diff_y and, with with_low_marks, the
  // classification at threshold / 3 into the hysteresis working raster.
  // smoothed, diff_up and diff_down are left empty. A threshold of 0 takes
  // a first banded pass for the sum of |diff_x|.
  const Raster<uint8_t>& detect(double sigma, int32_t& threshold, bool with_low_marks);

  // The banded pass over the picture with the current kernel. Each output
  // may be null: edge_map rows at out (threshold), the low classification at
  // out_low (rows stride_low apart, threshold low), the differences at dx
  // and dy.
  void detect_in_bands(uint8_t* out, int32_t threshold, uint8_t* out_low, int64_t stride_low, int32_t low,
                       int16_t* dx, int16_t* dy) const;
  // The sum of |Dx| of every row, from the smoothing alone, in bands.
  std::vector<int64_t> dx_row_sums() const;
  template <class Acc>
  void detect_in_bands_with(uint8_t* out, int32_t threshold, uint8_t* out_low, int64_t stride_low, int32_t low,
                            int16_t* dx, int16_t* dy, int64_t* row_sums) const;
  // The dominant direction's code (252 .. 255) at one pixel, from diff_x,
  // diff_y and the diagonal differences, which are computed from the picture
  // where their rasters are not kept.
  uint8_t dominant_code_at(int64_t row, int64_t column) const;
  // The smoothed value at one pixel, computed from the picture and the kernel.
  int32_t smoothed_at(int64_t row, int64_t column) const;

  // Classifies every pixel of the picture into out, whose rows lie stride
  // bytes apart, and when out_low is not null at the threshold low into
  // out_low too (rows stride_low apart).
  void classify_into(uint8_t* out, int64_t stride, int32_t threshold, uint8_t* out_low = nullptr,
                     int64_t stride_low = 0, int32_t low = 0) const;

  // image_hysteresis in two parts: the tracing into trace_marks_ (false,
  // with edge_map cleared, on an empty picture), and edge_map from the
  // traced marks, thinned when asked (the thinning pass then reads the marks
  // for the map as it was).
  bool trace_hysteresis(int32_t low);
  void map_from_marks(bool thin);

  // Sizes trace_marks_ for the picture with its frame (kTraceFrame pixels
  // on each side), writes the frame and returns the first picture pixel.
  uint8_t* prepare_trace_marks();

  // Fills the difference rasters selected by the bit mask (1 x, 2 y, 4 up,
  // 8 down) in one pass over the smoothed image.
  void compute_differences(unsigned which);
  template <class Acc>
  void smooth_with(Acc norm);

  // Hysteresis working raster (the map being built, framed, over the low
  // classification of every pixel), kept between runs so that its pages are
  // reused; thinning on its own borrows it afterwards for its copy of the
  // map.
  Raster<uint8_t> trace_marks_;
  // trace_marks_ holds the low classification of the current detection at
  // low_marks_threshold_, untouched by any tracing yet.
  bool low_marks_ready_ = false;
  int32_t low_marks_threshold_ = 0;
};

// Detection followed by hysteresis (low = threshold / 3) and thinning as
// asked. A threshold of 0 comes back as the estimate.
const Raster<uint8_t>& run_edge_detector(EdgeDetector& detector, bool hysteresis, bool thinning,
                                              double sigma, int32_t& threshold);

}  // namespace korvane
