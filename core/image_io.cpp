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
#include "core/text.h"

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
// after it) into line, at most kMaxPgmHeaderLine bytes of it. fed, when
// given, tells whether a line feed ended it.
Line read_line(PgmInput& in, std::string& line, bool* fed = nullptr) {
  line.clear();
  if (fed != nullptr) *fed = false;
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
      if (fed != nullptr) *fed = true;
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
//
// Scaled, for a maximum value above 255 (maxval), the samples are instead
// taken at their value and scaled from 0..maxval to 0..255, rounding to
// nearest; a sample outside 0..maxval on a line that is not dropped ends
// the reading (kBadSample). (A template, so that the 8-bit reading keeps
// its speed.)
enum class PlainResult { kMore, kDone, kRunaway, kBadSample };

template <bool kScaled>
class PlainSamples {
 public:
  PlainSamples(GreyImage& image, size_t total, uint32_t maxval)
      : image_(image), total_(total), line_start_(image.size()), maxval_(maxval) {}

  using Result = PlainResult;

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
        if (bad_) return Result::kBadSample;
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

  // The end of the input ends the last line; false when it held a sample
  // outside 0..maxval.
  bool finish() {
    if (!in_comment_) finish_token();
    if (!in_comment_ && bad_sample_on_line_) bad_ = true;
    return !bad_;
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
    if (end_line()) return Result::kDone;
    return bad_ ? Result::kBadSample : Result::kMore;
  }

  void token_byte(char c) {
    const bool digit = c >= '0' && c <= '9';
    if (state_ == kNone) {
      state_ = kDigits;
      value_ = 0;
      whole_ = 0;
      negative_ = c == '-';
      if (digit) {
        value_ = static_cast<uint32_t>(c - '0');
        if constexpr (kScaled) whole_ = value_;
      } else if (c != '+' && c != '-') {
        state_ = kRest;
      }
    } else if (state_ == kDigits) {
      if (digit) {
        value_ = value_ * 10u + static_cast<uint32_t>(c - '0');  // modulo 2^32 keeps it modulo 256
        if constexpr (kScaled) {
          whole_ = std::min<uint32_t>(whole_ * 10u + static_cast<uint32_t>(c - '0'), kAboveAnyMaxval);
        }
      } else {
        state_ = kRest;
      }
    }
  }

  void finish_token() {
    if (state_ == kNone) return;
    state_ = kNone;
    if (full()) return;  // extra samples are ignored
    if constexpr (kScaled) {
      if ((negative_ && whole_ != 0) || whole_ > maxval_) {
        bad_sample_on_line_ = true;  // an error only if the line is not dropped
        image_.push_back(0);
      } else {
        image_.push_back(static_cast<uint8_t>((whole_ * 255u + maxval_ / 2) / maxval_));
      }
    } else {
      const uint32_t v = negative_ ? 0u - value_ : value_;
      image_.push_back(static_cast<uint8_t>(v & 0xFFu));
    }
  }

  void drop_line() {
    in_comment_ = true;
    state_ = kNone;
    image_.resize(line_start_);
    bad_sample_on_line_ = false;
  }

  // At a line feed: true when the picture is complete and reading stops
  // (and its samples are all within range).
  bool end_line() {
    const bool comment = in_comment_;
    in_comment_ = false;
    after_full_ = 0;
    line_start_ = image_.size();
    if (bad_sample_on_line_) {
      bad_sample_on_line_ = false;
      bad_ = true;
      return false;
    }
    return !comment && full();
  }

  enum State { kNone, kDigits, kRest };
  static constexpr uint32_t kAboveAnyMaxval = 65536;

  GreyImage& image_;
  size_t total_;
  size_t line_start_;
  uint32_t maxval_;
  uint32_t whole_ = 0;  // the value, saturated above every maximum value
  bool bad_sample_on_line_ = false;
  bool bad_ = false;
  bool in_comment_ = false;
  size_t after_full_ = 0;
  State state_ = kNone;
  uint32_t value_ = 0;
  bool negative_ = false;
};

// Reads plain samples into image, first from the bytes of head, then from
// the input, until the picture is complete or the input ends; kDone unless
// the picture's last line runs on or a sample is out of range.
template <bool kScaled>
PlainResult read_plain(PgmInput& in, std::string_view head, GreyImage& image, size_t total, uint32_t maxval) {
  PlainSamples<kScaled> samples(image, total, maxval);
  const char* at = head.data();
  PlainResult result = samples.take(at, head.data() + head.size());
  while (result == PlainResult::kMore && in.fill()) {
    at = in.pos();
    result = samples.take(at, in.end());
    in.advance(at);
  }
  if (result == PlainResult::kMore) result = samples.finish() ? PlainResult::kDone : PlainResult::kBadSample;
  return result;
}

// Asks the kernel to back a large picture with huge pages where it can:
// far fewer page faults when the raster is first written. Only a hint.
void advise_huge_pages(const GreyImage& image) {
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<uintptr_t>(image.data());
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + image.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Refuses a width or height of 0 or less, a pixel count beyond INT32_MAX
// and a picture that does not fit in the available memory.
bool size_allowed(int32_t w, int32_t h, std::string* reason) {
  if (w <= 0 || h <= 0) {
    set_reason(reason, "The picture's width and height must be greater than 0.");
    return false;
  }
  const int64_t pixels = int64_t{w} * int64_t{h};
  if (pixels > std::numeric_limits<int32_t>::max()) {
    set_reason(reason, "The picture is too large: " + std::to_string(w) + " x " + std::to_string(h) +
                           " is more than " + std::to_string(std::numeric_limits<int32_t>::max()) + " pixels.");
    return false;
  }
  if (auto shortage = picture_memory_shortage(w, h, kLoadAndDetectBytesPerPixel, "to load and edge-detect")) {
    set_reason(reason, std::move(*shortage));
    return false;
  }
  return true;
}

// Room for the picture's pixels, which are then appended in reading order.
bool reserve_picture(GreyImage& image, size_t total, std::string* reason) {
  try {
    image.reserve(total);
  } catch (const std::bad_alloc&) {
    set_reason(reason, "There is not enough memory for the picture.");
    return false;
  }
  advise_huge_pages(image);
  return true;
}

const char kEndsEarly[] = "The file ends before its size line.";
const char kCannotRead[] = "The file cannot be read.";

static_assert(kMaxPgmHeaderLine == 1000 * 1000, "the messages below name the bound");
const char kTooLongLine[] = "The file has a header line longer than 1 MB; it is not a picture.";
const char kRunawayLine[] = "The file's last sample line goes on for more than 1 MB after the picture's last sample.";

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
  if (!size_allowed(w, h, reason)) return std::nullopt;

  // The image is filled in reading order and only then widened to its
  // full size: the pixels no byte or sample reached become 0, and no other
  // pixel is written twice.
  const size_t total = static_cast<size_t>(int64_t{w} * int64_t{h});
  GreyImage image;
  if (!reserve_picture(image, total, reason)) return std::nullopt;

  got = next_counted(in, line);  // the maximum-value line, never used
  if (got == Line::kRead) {
    if (raw) {
      if (!in.append_raw(image, total)) got = Line::kFailed;  // reading stops at the end of the raster
    } else {
      if (read_plain<false>(in, {}, image, total, 0) == PlainResult::kRunaway) {
        set_reason(reason, kRunawayLine);
        return std::nullopt;
      }
      if (in.failed()) got = Line::kFailed;
    }
  }
  if (got == Line::kTooLong || got == Line::kFailed) return refuse_line(got);
  image.resize(total);

  width = w;
  height = h;
  return image;
}

// --- The loader's PGM reading ---------------------------------------------
//
// Real writers put the PGM header's four fields (magic, width, height,
// maximum value) where the format allows them: all on one line, the size
// and maximum value together, a comment after a field. The line-by-line
// reading above looks for them on three lines only, and reads any other
// layout wrongly. load_pgm keeps that reading where it is right, and reads
// the format's own way where it is not.
//
// It is right, and kept byte for byte, when the header has the three-line
// form: ignoring lines that hold nothing but a comment (no field before
// their '#'), the first line holds exactly one field (the magic), the next
// exactly two (width and height) and the next exactly one (the maximum
// value), and that maximum value is at most 255 (or not a number at all,
// since read_pgm never looks at it). Such a file reads as read_pgm reads it,
// with one exception: a raw raster shorter than the header says is refused.
//
// Any other header is read as the format defines it: fields separated by
// space, tab, carriage return or line feed, a '#' starting a comment to the
// end of its line, the raw raster right after the one whitespace byte that
// follows the maximum value, or the plain samples after the maximum value
// read as read_pgm reads samples (a line holding a '#' is dropped). The
// fields convert as read_pgm converts them; the maximum value must lie in
// 1..65535.
//
// In either form a maximum value above 255 means 16-bit samples (raw: two
// bytes each, most significant first), scaled from 0..maxval to 0..255,
// rounding to nearest. A maximum value of 255 or less leaves the samples as
// they are, exactly as read_pgm takes them.

constexpr size_t kWholeLine = std::string::npos;

// The number of fields before the line's first '#' (all of them when it has
// none).
size_t fields_before_comment(std::string_view line) {
  size_t count = 0;
  for_each_token(line.substr(0, line.find('#')), [&](std::string_view) {
    ++count;
    return true;
  });
  return count;
}

// Takes the header fields of one line the format's way, into fields until
// it holds four; returns the index just past the fourth field when it is on
// this line, kWholeLine otherwise.
size_t take_fields(std::string_view line, std::vector<std::string>& fields) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && fields.size() < 4) {
    if (line[i] == '#') return kWholeLine;  // the rest of the line is a comment
    if (is_separator(line[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !is_separator(line[j]) && line[j] != '#') ++j;
    fields.emplace_back(line.substr(i, j - i));
    i = j;
    if (fields.size() == 4) return j;
  }
  return kWholeLine;
}

std::string ends_early(size_t missing, int32_t w, int32_t h) {
  return "The picture ends " + grouped_count(int64_t(missing)) + (missing == 1 ? " pixel" : " pixels") +
         " early: the header promises " + std::to_string(w) + " x " + std::to_string(h) + ".";
}

std::string sample_out_of_range(uint32_t maxval) {
  return "The picture holds a sample outside 0 to " + std::to_string(maxval) + ", its maximum value.";
}

// Raw 16-bit samples, most significant byte first, scaled into image as
// they stream past. False on a sample above maxval.
class WideSamples {
 public:
  WideSamples(GreyImage& image, size_t total, uint32_t maxval) : image_(image), total_(total), maxval_(maxval) {}

  bool full() const { return image_.size() == total_; }

  // Takes bytes from [at, end) until the picture is full.
  bool take(const char*& at, const char* end) {
    while (at < end && !full()) {
      const auto byte = static_cast<uint8_t>(*at++);
      if (high_ < 0) {
        high_ = byte;
        continue;
      }
      const uint32_t v = uint32_t(high_) << 8 | byte;
      high_ = -1;
      if (v > maxval_) return false;
      image_.push_back(static_cast<uint8_t>((v * 255u + maxval_ / 2) / maxval_));
    }
    return true;
  }

 private:
  GreyImage& image_;
  size_t total_;
  uint32_t maxval_;
  int high_ = -1;
};

std::optional<GreyImage> load_pgm_from(PgmInput& in, int32_t& width, int32_t& height, std::string* reason,
                                       PgmForm* form) {
  std::string line;
  auto refuse_line = [&](Line got) {
    set_reason(reason, got == Line::kTooLong ? kTooLongLine : got == Line::kFailed ? kCannotRead : kEndsEarly);
    return std::nullopt;
  };

  // The header, a line at a time while it may still have the three-line
  // form, then field by field.
  constexpr size_t kFieldsOnLine[3] = {1, 2, 1};
  std::vector<std::string> fields;
  PgmForm unused;
  PgmForm& how = form != nullptr ? *form : unused;  // told as far as it is known, also on a refusal
  how = PgmForm{true, 0};
  bool& three_lines = how.three_lines;
  int counted = 0;
  bool sized = false;
  int32_t w = 0;
  int32_t h = 0;
  bool fed = false;
  size_t after_maxval = kWholeLine;  // in the other form: where the maximum value ends on its line
  for (;;) {
    const Line got = read_line(in, line, &fed);
    if (got == Line::kEnd && sized) break;  // no maximum value: the raster is missing
    if (got != Line::kRead) return refuse_line(got);
    if (three_lines) {
      const size_t on_line = fields_before_comment(line);
      const bool comment = line.find('#') != std::string::npos;
      if (comment && on_line == 0) continue;
      if (!comment && on_line == kFieldsOnLine[counted]) {
        take_fields(line, fields);
        ++counted;
      } else {
        three_lines = false;
      }
    }
    if (!three_lines) after_maxval = take_fields(line, fields);
    if (!sized && fields.size() >= 3) {
      w = size_value(fields[1]);
      h = size_value(fields[2]);
      if (!size_allowed(w, h, reason)) return std::nullopt;
      sized = true;
    }
    if (fields.size() == 4) break;
  }
  const bool raw = fields[0] == "P5";

  uint32_t maxval = 0;  // 0: samples of 8 bits taken as they are
  if (fields.size() == 4) {
    const int32_t value = size_value(fields[3]);
    if (value > 255) how.maxval = static_cast<uint32_t>(value);
    if (value > 65535 || (!three_lines && value < 1)) {
      set_reason(reason, "The picture's maximum value must be between 1 and 65535.");
      return std::nullopt;
    }
    if (value > 255) maxval = static_cast<uint32_t>(value);
  }

  // What of the raster was read with the header: in the other form, the
  // rest of the maximum value's line (for a raw raster after its one
  // whitespace byte) and the line feed that ended it.
  std::string head;
  if (fields.size() == 4 && !three_lines) {
    if (after_maxval < line.size()) head = line.substr(after_maxval + (raw ? 1 : 0));
    if (fed && (after_maxval < line.size() || !raw)) head += '\n';
  }

  const size_t total = static_cast<size_t>(int64_t{w} * int64_t{h});
  GreyImage image;
  if (!reserve_picture(image, total, reason)) return std::nullopt;

  if (fields.size() == 4 && raw) {
    if (maxval == 0) {
      image.insert(image.end(), head.begin(), head.begin() + std::ptrdiff_t(std::min(head.size(), total)));
      if (!in.append_raw(image, total - image.size())) return refuse_line(Line::kFailed);
    } else {
      WideSamples samples(image, total, maxval);
      const char* at = head.data();
      bool in_range = samples.take(at, head.data() + head.size());
      while (in_range && !samples.full() && in.fill()) {
        at = in.pos();
        in_range = samples.take(at, in.end());
        in.advance(at);
      }
      if (!in_range) {
        set_reason(reason, sample_out_of_range(maxval));
        return std::nullopt;
      }
      if (in.failed()) return refuse_line(Line::kFailed);
    }
  }
  if (raw && image.size() < total) {
    set_reason(reason, ends_early(total - image.size(), w, h));
    return std::nullopt;
  }

  if (!raw && fields.size() == 4) {
    const PlainResult result = maxval > 0 ? read_plain<true>(in, head, image, total, maxval)
                                          : read_plain<false>(in, head, image, total, 0);
    if (result == PlainResult::kRunaway) {
      set_reason(reason, kRunawayLine);
      return std::nullopt;
    }
    if (result == PlainResult::kBadSample) {
      set_reason(reason, sample_out_of_range(maxval));
      return std::nullopt;
    }
    if (in.failed()) return refuse_line(Line::kFailed);
  }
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

// Opens the file and hands its bytes to read; the file is closed however
// read ends.
template <typename Read>
std::optional<GreyImage> with_pgm_file(const std::string& path, std::string* reason, Read read) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_reason(reason, "The file cannot be opened.");
    return std::nullopt;
  }
  std::optional<GreyImage> image;
  try {
    PgmInput in(fd, kDefaultChunk);
    image = read(in);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return image;
}

}  // namespace

std::optional<GreyImage> read_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason, size_t chunk) {
  PgmInput in(std::string_view(bytes), chunk > 0 ? chunk : kDefaultChunk);
  return read_pgm_from(in, width, height, reason);
}

std::optional<GreyImage> read_pgm(const std::string& path, int32_t& width, int32_t& height, std::string* reason) {
  return with_pgm_file(path, reason, [&](PgmInput& in) { return read_pgm_from(in, width, height, reason); });
}

std::optional<GreyImage> load_pgm_bytes(const std::string& bytes, int32_t& width, int32_t& height,
                                        std::string* reason, size_t chunk, PgmForm* form) {
  PgmInput in(std::string_view(bytes), chunk > 0 ? chunk : kDefaultChunk);
  return load_pgm_from(in, width, height, reason, form);
}

std::optional<GreyImage> load_pgm(const std::string& path, int32_t& width, int32_t& height, std::string* reason,
                                  PgmForm* form) {
  return with_pgm_file(path, reason, [&](PgmInput& in) { return load_pgm_from(in, width, height, reason, form); });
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
