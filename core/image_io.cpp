#include "core/image_io.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace korvane {

namespace {

std::atomic<int64_t> g_memory_limit{0};

void set_reason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks a byte string line by line. A line ends at a line feed (not part of
// the line) or at the end of the bytes; bytes ending in a line feed have no
// empty line after it.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}

  // The next counted line: lines containing '#' are skipped.
  bool next_counted(std::string_view& line) {
    while (pos_ < bytes_.size()) {
      const size_t end = bytes_.find('\n', pos_);
      const size_t stop = end == std::string_view::npos ? bytes_.size() : end;
      line = bytes_.substr(pos_, stop - pos_);
      pos_ = end == std::string_view::npos ? bytes_.size() : end + 1;
      if (line.find('#') == std::string_view::npos) return true;
    }
    return false;
  }

  // Position right after the last line read.
  size_t position() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Calls take(token) for each token of the line until it returns false.
template <typename Take>
void for_each_token(std::string_view line, Take take) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && is_separator(line[i])) ++i;
    if (i == n) return;
    size_t j = i;
    while (j < n && !is_separator(line[j])) ++j;
    if (!take(line.substr(i, j - i))) return;
    i = j;
  }
}

std::string_view token_at(std::string_view line, int index) {
  std::string_view found;
  int seen = 0;
  for_each_token(line, [&](std::string_view token) {
    if (seen++ == index) {
      found = token;
      return false;
    }
    return true;
  });
  return found;
}

// A width or height: optional sign then decimal digits, stopping at the
// first other character; no digits gives 0. Values beyond the 32-bit range
// saturate to INT32_MAX or INT32_MIN.
int32_t size_value(std::string_view token) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = std::min(kCap, value * 10 + (token[i] - '0'));
  }
  if (negative) return static_cast<int32_t>(-value);  // -kCap is INT32_MIN
  return static_cast<int32_t>(std::min(value, kCap - 1));
}

// A plain sample: optional sign then decimal digits, stored as the low 8
// bits of the value (taken modulo 256, so any length of digits is exact).
uint8_t sample_value(std::string_view token) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  uint32_t value = 0;  // arithmetic modulo 2^32 keeps the value modulo 256
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(token[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<uint8_t>(value & 0xFFu);
}

int64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<int64_t>::max();
  const int64_t p = pages;
  const int64_t s = page_size;
  if (p > std::numeric_limits<int64_t>::max() / s) return std::numeric_limits<int64_t>::max();
  return p * s;
}

std::string mib_text(int64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void set_picture_memory_limit(int64_t bytes) { g_memory_limit.store(bytes > 0 ? bytes : 0); }

int64_t picture_memory_limit() {
  const int64_t set = g_memory_limit.load();
  return set > 0 ? set : physical_memory();
}

std::optional<GreyImage> read_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason) {
  LineReader lines(bytes);
  std::string_view line;

  if (!lines.next_counted(line)) {
    set_reason(reason, "The file ends before its size line.");
    return std::nullopt;
  }
  const bool raw = token_at(line, 0) == "P5";

  if (!lines.next_counted(line)) {
    set_reason(reason, "The file ends before its size line.");
    return std::nullopt;
  }
  const int32_t w = size_value(token_at(line, 0));
  const int32_t h = size_value(token_at(line, 1));
  if (w <= 0 || h <= 0) {
    set_reason(reason, "The picture's width and height must be greater than 0.");
    return std::nullopt;
  }
  const int64_t pixels = int64_t{w} * int64_t{h};
  const std::string size_text = std::to_string(w) + " x " + std::to_string(h);
  if (pixels > std::numeric_limits<int32_t>::max()) {
    set_reason(reason, "The picture is too large: " + size_text + " is more than " +
                           std::to_string(std::numeric_limits<int32_t>::max()) + " pixels.");
    return std::nullopt;
  }
  const int64_t needed = pixels * kWorkingBytesPerPixel;
  const int64_t limit = picture_memory_limit();
  if (needed > limit) {
    set_reason(reason, "The picture is too large: " + size_text + " pixels need about " + mib_text(needed) +
                           " of working memory, more than the " + mib_text(limit) + " available.");
    return std::nullopt;
  }

  GreyImage image;
  try {
    image.assign(static_cast<size_t>(pixels), 0);
  } catch (const std::bad_alloc&) {
    set_reason(reason, "There is not enough memory for the picture.");
    return std::nullopt;
  }

  if (lines.next_counted(line)) {  // the maximum-value line, never used
    if (raw) {
      const size_t start = lines.position();
      const size_t count = std::min(bytes.size() - start, static_cast<size_t>(pixels));
      std::memcpy(image.data(), bytes.data() + start, count);
    } else {
      size_t next = 0;
      const size_t total = image.size();
      while (next < total && lines.next_counted(line)) {
        for_each_token(line, [&](std::string_view token) {
          image[next++] = sample_value(token);
          return next < total;
        });
      }
    }
  }

  width = w;
  height = h;
  return image;
}

std::optional<GreyImage> read_pgm(const std::string& path, int32_t& width, int32_t& height, std::string* reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    set_reason(reason, "The file cannot be opened.");
    return std::nullopt;
  }
  std::string bytes;
  bool failed = false;
  try {
    std::array<char, 1 << 16> chunk;
    for (;;) {
      const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
      bytes.append(chunk.data(), got);
      if (got < chunk.size()) break;
    }
    failed = std::ferror(file) != 0;
  } catch (const std::bad_alloc&) {
    std::fclose(file);
    set_reason(reason, "There is not enough memory for the picture.");
    return std::nullopt;
  }
  std::fclose(file);
  if (failed) {
    set_reason(reason, "The file cannot be read.");
    return std::nullopt;
  }
  return read_pgm_bytes(bytes, width, height, reason);
}

int64_t bmp_stride(int32_t width) {
  if (width <= 0) return 0;
  return (int64_t{3} * width + 3) / 4 * 4;
}

std::vector<uint8_t> bmp_rows(const DisplayBuffer& picture, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return {};
  const int64_t stride = bmp_stride(width);
  std::vector<uint8_t> rows(static_cast<size_t>(stride * height), 0);
  const int64_t available = static_cast<int64_t>(picture.size());
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* out = rows.data() + y * stride;
    const int64_t first = y * width;
    const int64_t count = std::clamp<int64_t>(available - first, 0, width);
    const uint32_t* in = picture.data() + first;
    for (int64_t x = 0; x < count; ++x) {
      const uint32_t word = in[x];
      out[3 * x] = static_cast<uint8_t>(word);
      out[3 * x + 1] = static_cast<uint8_t>(word >> 8);
      out[3 * x + 2] = static_cast<uint8_t>(word >> 16);
    }
  }
  return rows;
}

bool write_bmp(const std::string& path, const DisplayBuffer& picture, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return false;
  const int64_t image_size = bmp_stride(width) * height;
  const int64_t file_size = 54 + image_size;
  if (file_size > std::numeric_limits<uint32_t>::max()) return false;

  std::array<uint8_t, 54> header{};
  header[0] = 'B';
  header[1] = 'M';
  put32(&header[2], static_cast<uint32_t>(file_size));
  put32(&header[10], 54);
  put32(&header[14], 40);
  put32(&header[18], static_cast<uint32_t>(width));
  put32(&header[22], static_cast<uint32_t>(-height));  // negative: top row first
  put16(&header[26], 1);
  put16(&header[28], 24);
  put32(&header[34], static_cast<uint32_t>(image_size));

  std::vector<uint8_t> rows;
  try {
    rows = bmp_rows(picture, width, height);
  } catch (const std::bad_alloc&) {
    return false;
  }

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(header.data(), 1, header.size(), file) == header.size();
  ok = ok && std::fwrite(rows.data(), 1, rows.size(), file) == rows.size();
  ok = (std::fclose(file) == 0) && ok;
  return ok;
}

std::string file_name_of(const std::string& path) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  size_t end = path.size();
  while (end > 0 && separator(path[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !separator(path[begin - 1])) --begin;
  return path.substr(begin, end - begin);
}

}  // namespace korvane
