// Direction channels of an edge picture: the edge pixels split by gradient
// direction into eight overlapping channels, so that the queries "nearest
// edge of roughly this direction", "is there one within 2 px" and "how far,
// capped at 3 px" are answered from one small table.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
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

// The channels keep three bytes a pixel: a 3-bit code for each channel's
// squared distance capped at 9 (codes 0 to 5 for 0, 1, 2, 4, 5, 8, code 6
// for 9 or more; 0 at the channel's own pixels). That answers the "within
// 2 px" and "capped distance" questions directly; the nearest channel pixel,
// which the full transform would give for every pixel, is found on demand
// from the same codes: exactly the transform's choice (the smallest squared
// distance, then the smallest column, then the smallest row), searching
// outwards in 5 x 5 tiles whose emptiness the code at the tile's centre
// tells. The unit gradient of the found pixel is recomputed from the
// differences, which the channels borrow.
class DirectionChannels {
 public:
  // edges: non-zero at edge pixels; dx, dy: the detector's differences. All
  // three are width x height rasters, row-major; dx and dy must outlive the
  // channels. Edge pixels with a zero gradient have no direction and join no
  // channel.
  DirectionChannels(const uint8_t* edges, const int16_t* dx, const int16_t* dy, int32_t width, int32_t height);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // Every non-zero pixel of the edge map, with or without a direction.
  int64_t edge_pixel_count() const { return edge_pixels_; }

  // The channel's nearest edge to the nearest pixel of (qx, qy), which is
  // floor(q + 0.5); outside the picture, or with an empty channel, nothing is
  // found. With a finite reach the search may stop early and find nothing
  // when no channel edge lies within reach of q itself; whatever it finds is
  // the nearest edge all the same (possibly farther than reach from q).
  bool lookup(double qx, double qy, int channel, EdgeHit& hit,
              double reach = std::numeric_limits<double>::infinity()) const;
  // Whether the channel has an edge within 2 px of pixel (x, y); false
  // outside the picture.
  bool within_two(int32_t x, int32_t y, int channel) const { return capped_distance2(x, y, channel) <= 4; }
  // min(squared distance to the channel's nearest edge, 9), i.e. the squared
  // distance capped at 3 px; 9 outside the picture or for an empty channel.
  uint8_t capped_distance2(int32_t x, int32_t y, int channel) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 9;
    return kCodeDistance2[code(int64_t(y) * width_ + x, channel)];
  }

 private:
  static constexpr uint8_t kCodeDistance2[8] = {0, 1, 2, 4, 5, 8, 9, 9};
  static constexpr uint32_t kFar = 6;  // the code of 9 or more

  // The 24 bits of pixel i, channel k's code at bits 3k .. 3k + 2.
  uint32_t codes(int64_t i) const {
    const uint8_t* p = capped_.get() + 3 * i;
    if constexpr (std::endian::native == std::endian::little) {
      uint32_t v;  // the table has a byte to spare after the last pixel
      std::memcpy(&v, p, 4);
      return v & 0xFFFFFFu;
    } else {
      return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
  }
  uint32_t code(int64_t i, int channel) const { return (codes(i) >> (3 * channel)) & 7u; }

  // The nearest channel pixel to pixel (px, py) among those within squared
  // distance limit2, as a raster index; -1 when there is none.
  int64_t search(int32_t px, int32_t py, int channel, int64_t limit2) const;

  int32_t width_ = 0;
  int32_t height_ = 0;
  int64_t edge_pixels_ = 0;
  int64_t members_[kChannelCount] = {};
  const int16_t* dx_ = nullptr;
  const int16_t* dy_ = nullptr;
  std::unique_ptr<uint8_t[]> capped_;
};

}  // namespace korvane
