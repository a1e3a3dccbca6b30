#include "app/pane_picture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/parallel.h"
#include "core/raster.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

// Pixels per parallel chunk of an expansion pass, and of the packing of the
// edge bits.
constexpr int64_t kChunk = 1 << 16;
constexpr int64_t kPackChunk = 1 << 18;

// Bit k set where pixel k of the eight is an edge (non-zero).
inline uint8_t edge_byte(const uint8_t* pixels) {
  uint64_t v;
  std::memcpy(&v, pixels, 8);
  return gather_byte_tops(nonzero_byte_tops(v));
}

// The pixels of each point's cross, ascending and without repeats: the
// point's own pixel plus, away from the outermost rows and columns, its four
// diagonal neighbours; points outside the picture are skipped (the display
// composition's crosses).
std::vector<int64_t> cross_pixels(int32_t width, int32_t height, const PointList& points) {
  std::vector<int64_t> out;
  out.reserve(points.size() * 5);
  for (const ImagePoint& p : points) {
    if (p.x < 0 || p.x >= width || p.y < 0 || p.y >= height) continue;
    const int64_t at = int64_t{p.y} * width + p.x;
    out.push_back(at);
    if (p.x > 0 && p.x < width - 1 && p.y > 0 && p.y < height - 1) {
      out.insert(out.end(), {at - width - 1, at - width + 1, at + width - 1, at + width + 1});
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

PanePicture::PanePicture(SharedPicture grey, Raster<uint8_t> edge_bits, std::vector<int64_t> point_pixels,
                         int64_t pixels)
    : grey_(std::move(grey)),
      edge_bits_(std::move(edge_bits)),
      point_pixels_(std::move(point_pixels)),
      pixels_(std::max<int64_t>(pixels, 0)) {
  const bool grey_fits = grey_.empty() || int64_t(grey_.size()) == pixels_;
  const bool edges_fit = edge_bits_.empty() || int64_t(edge_bits_.size()) == edge_bytes(pixels_);
  const bool points_fit = std::is_sorted(point_pixels_.begin(), point_pixels_.end()) &&
                          (point_pixels_.empty() || (point_pixels_.front() >= 0 && point_pixels_.back() < pixels_));
  if (!grey_fits || !edges_fit || !points_fit) throw std::invalid_argument("PanePicture: parts of another size");
}

uint32_t PanePicture::operator[](int64_t i) const {
  if (std::binary_search(point_pixels_.begin(), point_pixels_.end(), i)) return point_word();
  if (!edge_bits_.empty() && ((edge_bits_[static_cast<std::size_t>(i >> 3)] >> (i & 7)) & 1) != 0) return edge_word();
  return grey_.empty() ? 0u : uint32_t{grey_[static_cast<std::size_t>(i)]} * 0x010101u;
}

void PanePicture::expand(int64_t from, int64_t count, uint32_t* out) const {
  if (count <= 0) return;
  if (grey_.empty()) {
    std::fill(out, out + count, 0u);
  } else {
    const uint8_t* grey = grey_.data() + from;
    for (int64_t i = 0; i < count; ++i) out[i] = uint32_t{grey[i]} * 0x010101u;
  }
  if (!edge_bits_.empty()) {
    const uint8_t* bits = edge_bits_.data();
    int64_t i = from;
    const int64_t end = from + count;
    while (i < end) {
      // Whole bytes without an edge are skipped.
      if ((i & 7) == 0 && i + 8 <= end && bits[i >> 3] == 0) {
        i += 8;
        continue;
      }
      if ((bits[i >> 3] >> (i & 7)) & 1) out[i - from] = edge_word();
      ++i;
    }
  }
  const auto first = std::lower_bound(point_pixels_.begin(), point_pixels_.end(), from);
  for (auto it = first; it != point_pixels_.end() && *it < from + count; ++it) out[*it - from] = point_word();
}

DisplayBuffer PanePicture::words() const {
  DisplayBuffer out(static_cast<std::size_t>(pixels_));
  parallel_for(0, pixels_, kChunk, [&](int64_t b, int64_t e) { expand(b, e - b, out.data() + b); });
  return out;
}

bool operator==(const PanePicture& a, const DisplayBuffer& b) {
  if (a.size() != static_cast<int64_t>(b.size())) return false;
  std::vector<uint32_t> row(static_cast<std::size_t>(std::min<int64_t>(a.size(), kChunk)));
  for (int64_t from = 0; from < a.size(); from += kChunk) {
    const int64_t count = std::min<int64_t>(kChunk, a.size() - from);
    a.expand(from, count, row.data());
    if (!std::equal(row.begin(), row.begin() + count, b.begin() + from)) return false;
  }
  return true;
}

std::unique_ptr<PanePicture> compose_pane(Raster<uint8_t> storage, const SharedPicture& image,
                                          const uint8_t* edge_map, const PointList& points, int32_t width,
                                          int32_t height, bool show_image, bool show_edges, bool show_points) {
  if (!show_image && !show_edges && !show_points) return nullptr;
  const int64_t pixels = width > 0 && height > 0 ? int64_t{width} * int64_t{height} : 0;
  if (!show_edges) {
    Raster<uint8_t>().swap(storage);
  } else {
    storage.resize(static_cast<std::size_t>(PanePicture::edge_bytes(pixels)));
    uint8_t* bits = storage.data();
    // Every byte is rewritten from its own eight pixels (bits beyond the
    // last pixel are 0), so the result does not depend on what the storage
    // held nor on the split. Chunks of at least 256 K pixels: on a small
    // picture waking the pool costs more than the packing, and the map is
    // still in this thread's cache.
    parallel_for(0, PanePicture::edge_bytes(pixels), kPackChunk / 8, [=](int64_t b, int64_t e) {
      int64_t j = b;
#if defined(__SSE2__)
      // Sixteen pixels at a time: the mask of bytes equal to zero, inverted.
      const __m128i zero = _mm_setzero_si128();
      for (; j + 2 <= e && j * 8 + 16 <= pixels; j += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(edge_map + j * 8));
        const unsigned set = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        bits[j] = static_cast<uint8_t>(set);
        bits[j + 1] = static_cast<uint8_t>(set >> 8);
      }
#endif
      for (; j < e; ++j) {
        const int64_t i = j * 8;
        if (i + 8 <= pixels) {
          bits[j] = edge_byte(edge_map + i);
          continue;
        }
        uint8_t byte = 0;
        for (int64_t k = 0; k < pixels - i; ++k) byte |= uint8_t(edge_map[i + k] != 0 ? 1u << k : 0u);
        bits[j] = byte;
      }
    });
  }
  std::vector<int64_t> crosses;
  if (show_points) crosses = cross_pixels(width, height, points);
  return std::make_unique<PanePicture>(show_image ? image : SharedPicture(), std::move(storage), std::move(crosses),
                                       pixels);
}

}  // namespace korvane
