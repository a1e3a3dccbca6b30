// Direction channels of an edge picture: the edge pixels split by gradient
// direction into eight overlapping channels, each with an exact Euclidean
// distance transform, so that a query "nearest edge of roughly this
// direction" is one table look-up.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace korvane {

inline constexpr int kChannelCount = 8;

// Exact squared Euclidean distance transform of a binary mask (non-zero =
// feature), separable in the manner of Felzenszwalb and Huttenlocher. For
// every pixel, nearest[i] is the raster index of a nearest feature pixel and
// dist2[i] its squared distance; both are -1 when the mask has no feature.
void distance_transform(const uint8_t* mask, int32_t width, int32_t height, std::vector<int32_t>& nearest,
                        std::vector<int32_t>& dist2);

// The unit vector of a gradient (dx, dy); false for a zero gradient.
bool unit_gradient(int32_t dx, int32_t dy, double& gx, double& gy);

// The channel a query with direction (gx, gy) uses: round(angle / 45 deg)
// mod 8, angle measured from the x axis towards y (y downward). Together
// with the channel contents below, a query finds edges within +-67.5 deg.
int query_channel(double gx, double gy);

// The lower of the two channels holding an edge pixel of direction (gx, gy);
// the other is (k + 1) mod 8. Channel k holds the angles in
// [k*45 - 45, k*45 + 45) deg, so every edge pixel is in exactly two.
int lower_edge_channel(double gx, double gy);

// A found edge: the nearest channel pixel e and its unit gradient n(e).
struct EdgeHit {
  int32_t x = 0;
  int32_t y = 0;
  double nx = 0;
  double ny = 0;
};

class DirectionChannels {
 public:
  // edges: non-zero at edge pixels; dx, dy: the detector's differences. All
  // three are width x height rasters, row-major. Edge pixels with a zero
  // gradient have no direction and join no channel.
  DirectionChannels(const uint8_t* edges, const int16_t* dx, const int16_t* dy, int32_t width, int32_t height);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // Every non-zero pixel of the edge map, with or without a direction.
  int64_t edge_pixel_count() const { return edge_pixels_; }

  // The nearest pixel of (qx, qy) is floor(q + 0.5); outside the picture, or
  // with an empty channel, nothing is found.
  bool lookup(double qx, double qy, int channel, EdgeHit& hit) const {
    const double fx = qx + 0.5, fy = qy + 0.5;
    if (!(fx >= 0.0 && fy >= 0.0 && fx < width_ && fy < height_)) return false;
    const int64_t i = int64_t(int32_t(fy)) * width_ + int32_t(fx);
    const int32_t e = nearest_[channel][i];
    if (e < 0) return false;
    hit.x = e % width_;
    hit.y = e / width_;
    hit.nx = normal_x_[e];
    hit.ny = normal_y_[e];
    return true;
  }
  // Whether the channel has an edge within 2 px of pixel (x, y); false
  // outside the picture.
  bool within_two(int32_t x, int32_t y, int channel) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
    return (near_bits_[channel][int64_t(y) * bit_stride_ + (x >> 3)] >> (x & 7)) & 1;
  }
  // min(squared distance to the channel's nearest edge, 9), i.e. the squared
  // distance capped at 3 px; 9 outside the picture or for an empty channel.
  uint8_t capped_distance2(int32_t x, int32_t y, int channel) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 9;
    return capped_[channel][int64_t(y) * width_ + x];
  }
  // Raster index of the channel's nearest edge to pixel index i, or -1.
  int32_t nearest(int channel, int64_t i) const { return nearest_[channel][i]; }

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  int64_t edge_pixels_ = 0;
  int32_t bit_stride_ = 0;
  std::vector<double> normal_x_;
  std::vector<double> normal_y_;
  std::unique_ptr<int32_t[]> nearest_[kChannelCount];
  std::unique_ptr<uint8_t[]> capped_[kChannelCount];
  std::vector<uint8_t> near_bits_[kChannelCount];
};

}  // namespace korvane
