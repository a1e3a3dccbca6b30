#include "core/image_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "core/atomic_file.h"
#include "core/memory.h"

namespace korvane {

namespace {

constexpr size_t kDefaultChunk = size_t{1} << 16;

void set_reason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes of a PGM file, handed to the parser a buffer at a time: read
// from a file descriptor, or taken from bytes in memory in pieces of the
// same size (so that both run through the same code).
class PgmInput {
 public:
  PgmInput(int fd, size_t chunk) : fd_(fd), buffer_(new char[chunk]), chunk_(chunk) {}
  PgmInput(std::string_view bytes, size_t chunk) : memory_(bytes), buffer_(new char[chunk]), chunk_(chunk) {}

  // True when at least one byte is buffered, refilling when none is; false
  // at the end of the input or after a read error.
  bool fill() { return pos_ < end_ || refill(); }
  bool failed() const { return failed_; }

  // The buffered bytes: [pos, end).
  const char* pos() const { return pos_; }
  const char* end() const { return end_; }
  void advance(const char* to) { pos_ = to; }

  // Appends up to count further bytes to image (whose capacity holds them),
  // a buffer at a time: the image is written once, and the buffer stays in
  // the cache. Stops early at the end of the input; false on a read error.
  bool append_raw(GreyImage& image, size_t count) {
    while (count > 0 && fill()) {
      const size_t take = std::min(count, static_cast<size_t>(end_ - pos_));
      image.insert(image.end(), pos_, pos_ + take);
      pos_ += take;
      count -= take;
    }
    return !failed_;
  }

 private:
  bool refill() {
    pos_ = end_ = buffer_.get();
    if (failed_) return false;
    if (fd_ < 0) {
      const size_t take = std::min(chunk_, memory_.size() - memory_at_);
      std::memcpy(buffer_.get(), memory_.data() + memory_at_, take);
      memory_at_ += take;
      end_ += take;
      return take > 0;
    }
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.get(), chunk_);
      if (got >= 0) {
        end_ += got;
        return got > 0;
      }
      if (errno != EINTR) {
        failed_ = true;
        return false;
      }
    }
  }

  int fd_ = -1;
  std::string_view memory_;
  size_t memory_at_ = 0;
  std::unique_ptr<char[]> buffer_;
  size_t chunk_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool failed_ = false;
};

enum class Line { kRead, kEnd, kTooLong, kFailed };

// The next line (a line ends at a line feed, which is not part of it, or
// at the end of the input; input ending in a line feed has no empty line
// after it) into line, at most kMaxPgmHeaderLine bytes of it.
Line read_line(PgmInput& in, std::string& line) {
  line.clear();
  bool any = false;
  while (in.fill()) {
    any = true;
    const char* at = in.pos();
    const auto* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(in.end() - at)));
    const char* stop = feed != nullptr ? feed : in.end();
    if (line.size() + static_cast<size_t>(stop - at) > kMaxPgmHeaderLine) return Line::kTooLong;
    line.append(at, stop);
    if (feed != nullptr) {
      in.advance(feed + 1);
      return Line::kRead;
    }
    in.advance(stop);
  }
  if (in.failed()) return Line::kFailed;
  return any ? Line::kRead : Line::kEnd;
}

// The next counted header line: lines containing '#' are skipped.
Line next_counted(PgmInput& in, std::string& line) {
  for (;;) {
    const Line got = read_line(in, line);
    if (got != Line::kRead || line.find('#') == std::string::npos) return got;
  }
}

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

// Plain samples, converted a byte at a time as they stream past: each token
// is an optional sign then decimal digits (conversion stops at the first
// other character), stored as the low 8 bits of its value. A line holding a
// '#' loses all its samples, so the samples of the current line stay
// provisional until its line feed; once the picture is full, the rest of
// that line is only searched for a '#'.
class PlainSamples {
 public:
  PlainSamples(GreyImage& image, size_t total) : image_(image), total_(total), line_start_(image.size()) {}

  enum class Result { kMore, kDone, kRunaway };

  // Takes the buffered bytes [at, end); returns where it stopped.
  Result take(const char*& at, const char* end) {
    while (at < end) {
      if (in_comment_ || full()) {
        const Result r = skip_rest_of_line(at, end);
        if (r != Result::kMore) return r;
        continue;
      }
      const char c = *at++;
      if (c == '\n') {
        finish_token();
        if (end_line()) return Result::kDone;
      } else if (c == '#') {
        drop_line();
      } else if (is_separator(c)) {
        finish_token();
      } else {
        token_byte(c);
      }
    }
    return Result::kMore;
  }

  // The end of the input ends the last line.
  void finish() {
    if (!in_comment_) finish_token();
  }

 private:
  bool full() const { return image_.size() == total_; }

  // While the line is a comment, or the picture is full, only a line feed
  // or a '#' matters.
  Result skip_rest_of_line(const char*& at, const char* end) {
    const char* stop = at;
    while (stop < end && *stop != '\n' && (in_comment_ || *stop != '#')) ++stop;
    if (!in_comment_) {
      after_full_ += static_cast<size_t>(stop - at);
      if (after_full_ > kMaxPgmHeaderLine) return Result::kRunaway;
    }
    at = stop;
    if (at == end) return Result::kMore;
    const char c = *at++;
    if (c == '#') {
      drop_line();
      return Result::kMore;
    }
    return end_line() ? Result::kDone : Result::kMore;
  }

  void token_byte(char c) {
    const bool digit = c >= '0' && c <= '9';
    if (state_ == kNone) {
      state_ = kDigits;
      value_ = 0;
      negative_ = c == '-';
      if (digit) {
        value_ = static_cast<uint32_t>(c - '0');
      } else if (c != '+' && c != '-') {
        state_ = kRest;
      }
    } else if (state_ == kDigits) {
      if (digit) {
        value_ = value_ * 10u + static_cast<uint32_t>(c - '0');  // modulo 2^32 keeps it modulo 256
      } else {
        state_ = kRest;
      }
    }
  }

  void finish_token() {
    if (state_ == kNone) return;
    state_ = kNone;
    if (full()) return;  // extra samples are ignored
    const uint32_t v = negative_ ? 0u - value_ : value_;
    image_.push_back(static_cast<uint8_t>(v & 0xFFu));
  }

  void drop_line() {
    in_comment_ = true;
    state_ = kNone;
    image_.resize(line_start_);
  }

  // At a line feed: true when the picture is complete and reading stops.
  bool end_line() {
    const bool comment = in_comment_;
    in_comment_ = false;
    after_full_ = 0;
    line_start_ = image_.size();
    return !comment && full();
  }

  enum State { kNone, kDigits, kRest };

  GreyImage& image_;
  size_t total_;
  size_t line_start_;
  bool in_comment_ = false;
  size_t after_full_ = 0;
  State state_ = kNone;
  uint32_t value_ = 0;
  bool negative_ = false;
};

// Asks the kernel to back a large picture with huge pages where it can:
// far fewer page faults when the raster is first written. Only a hint.
void advise_huge_pages(const GreyImage& image) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<uintptr_t>(image.data());
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + image.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

const char kEndsEarly[] = "The file ends before its size line.";
const char kCannotRead[] = "The file cannot be read.";

static_assert(kMaxPgmHeaderLine == 1000 * 1000, "the messages below name the bound");
const char kTooLongLine[] = "The file has a header line longer than 1 MB; it is not a picture.";

std::optional<GreyImage> read_pgm_from(PgmInput& in, int32_t& width, int32_t& height, std::string* reason) {
  std::string line;
  auto refuse_line = [&](Line got) {
    set_reason(reason, got == Line::kTooLong ? kTooLongLine : got == Line::kFailed ? kCannotRead : kEndsEarly);
    return std::nullopt;
  };

  Line got = next_counted(in, line);
  if (got != Line::kRead) return refuse_line(got);
  const bool raw = token_at(line, 0) == "P5";

  got = next_counted(in, line);
  if (got != Line::kRead) return refuse_line(got);
  const int32_t w = size_value(token_at(line, 0));
  const int32_t h = size_value(token_at(line, 1));
  if (w <= 0 || h <= 0) {
    set_reason(reason, "The picture's width and height must be greater than 0.");
    return std::nullopt;
  }
  const int64_t pixels = int64_t{w} * int64_t{h};
  if (pixels > std::numeric_limits<int32_t>::max()) {
    set_reason(reason, "The picture is too large: " + std::to_string(w) + " x " + std::to_string(h) +
                           " is more than " + std::to_string(std::numeric_limits<int32_t>::max()) + " pixels.");
    return std::nullopt;
  }
  if (auto shortage = picture_memory_shortage(w, h, kLoadAndDetectBytesPerPixel, "to load and edge-detect")) {
    set_reason(reason, std::move(*shortage));
    return std::nullopt;
  }

  // The image is filled in reading order and only then widened to its
  // full size: the pixels no byte or sample reached become 0, and no other
  // pixel is written twice.
  const size_t total = static_cast<size_t>(pixels);
  GreyImage image;
  try {
    image.reserve(total);
  } catch (const std::bad_alloc&) {
    set_reason(reason, "There is not enough memory for the picture.");
    return std::nullopt;
  }
  advise_huge_pages(image);

  got = next_counted(in, line);  // the maximum-value line, never used
  if (got == Line::kRead) {
    if (raw) {
      if (!in.append_raw(image, total)) got = Line::kFailed;  // reading stops at the end of the raster
    } else {
      PlainSamples samples(image, total);
      PlainSamples::Result result = PlainSamples::Result::kMore;
      while (result == PlainSamples::Result::kMore && in.fill()) {
        const char* at = in.pos();
        result = samples.take(at, in.end());
        in.advance(at);
      }
      if (result == PlainSamples::Result::kRunaway) {
        set_reason(reason, "The file's last sample line goes on for more than 1 MB after the picture's last sample.");
        return std::nullopt;
      }
      if (result == PlainSamples::Result::kMore) samples.finish();
      if (in.failed()) got = Line::kFailed;
    }
  }
  if (got == Line::kTooLong || got == Line::kFailed) return refuse_line(got);
  image.resize(total);

  width = w;
  height = h;
  return image;
}

void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<GreyImage> read_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason, size_t chunk) {
  PgmInput in(std::string_view(bytes), chunk > 0 ? chunk : kDefaultChunk);
  return read_pgm_from(in, width, height, reason);
}

std::optional<GreyImage> read_pgm(const std::string& path, int32_t& width, int32_t& height, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_reason(reason, "The file cannot be opened.");
    return std::nullopt;
  }
  std::optional<GreyImage> image;
  try {
    PgmInput in(fd, kDefaultChunk);
    image = read_pgm_from(in, width, height, reason);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return image;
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

  return write_file_atomically(path, [&](std::ostream& out) {
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    out.write(reinterpret_cast<const char*>(rows.data()), std::streamsize(rows.size()));
    return static_cast<bool>(out);
  });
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
