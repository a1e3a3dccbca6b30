#include "picture/picture_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSize>
#include <QString>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "core/image_io.h"
#include "core/memory.h"

namespace korvane {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The formats read through Qt: the name its content detection gives each,
// and the name shown to the user.
struct QtFormat {
  std::string_view detected;
  const char* shown;
};
constexpr std::array<QtFormat, 6> kQtFormats{{
    {"png", "PNG"},
    {"jpeg", "JPEG"},
    {"bmp", "BMP"},
    {"tiff", "TIFF"},
    {"webp", "WebP"},
    {"ppm", "PPM"},
}};

void set_reason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

// A file opened for reading, with its first bytes (enough for every header
// looked at here) and its length. Reads go by offset, so the descriptor's
// own position stays at the start for the decoder.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  std::string start;
  int64_t size = 0;
};

bool open_file(const std::string& path, OpenFile& file, std::string* reason) {
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) {
    set_reason(reason, "The file cannot be opened.");
    return false;
  }
  struct stat status {};
  std::array<char, 64> head;
  const ssize_t got = ::fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode)
                          ? ::pread(file.fd, head.data(), head.size(), 0)
                          : -1;
  if (got < 0) {
    set_reason(reason, "The file cannot be read.");
    return false;
  }
  file.start.assign(head.data(), static_cast<size_t>(got));
  file.size = status.st_size;
  return true;
}

// Refuses a picture size beyond INT32_MAX pixels or beyond the working
// memory budget, with the reader's own words.
bool size_allowed(int64_t w, int64_t h, std::string* reason) {
  const int64_t pixels = w * h;
  const std::string size_text = std::to_string(w) + " x " + std::to_string(h);
  if (pixels > std::numeric_limits<int32_t>::max()) {
    set_reason(reason, "The picture is too large: " + size_text + " is more than " +
                           std::to_string(std::numeric_limits<int32_t>::max()) + " pixels.");
    return false;
  }
  if (auto shortage = picture_memory_shortage(int32_t(w), int32_t(h), kLoadAndDetectBytesPerPixel,
                                              "to load and edge-detect")) {
    set_reason(reason, *shortage);
    return false;
  }
  return true;
}

// Qt refuses to allocate a decoded picture above its allocation limit (a
// process-wide setting, 128 MiB unless set). It is kept at what the largest
// picture the budget admits needs at 8 bytes a pixel (16-bit colour with
// alpha), so that a picture that passed the header check decodes, and a
// header that lies about the size fails cleanly instead of exhausting
// memory. It is written only when the budget has changed, so loads on
// several threads never race on it while the budget stays as it is.
void keep_allocation_limit() {
  static std::mutex mutex;
  static int64_t written = -1;
  const int64_t mib = std::clamp<int64_t>(available_memory() / kLoadAndDetectBytesPerPixel * 8 / kMiB, 1,
                                          std::numeric_limits<int>::max());
  const std::lock_guard<std::mutex> lock(mutex);
  if (mib != written) {
    QImageReader::setAllocationLimit(static_cast<int>(mib));
    written = mib;
  }
}

// Reads a file from its start in large blocks, one byte at a time; -1 past
// its end or on a read error.
class ByteStream {
 public:
  explicit ByteStream(int fd) : fd_(fd) {}

  int get() {
    if (next_ == end_) {
      const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), offset_);
      if (got <= 0) return -1;
      offset_ += got;
      end_ = static_cast<size_t>(got);
      next_ = 0;
    }
    return buffer_[next_++];
  }

 private:
  int fd_;
  off_t offset_ = 0;
  std::array<unsigned char, 1 << 16> buffer_;
  size_t next_ = 0;
  size_t end_ = 0;
};

// Whether a JPEG file reaches its end-of-image marker. Marker segments are
// stepped over by their lengths; any other bytes (the entropy-coded data of
// a scan, in which 0xFF is followed by a stuffed 0 or a restart marker) are
// scanned for the next marker. The decoder itself fills a picture whose data
// stops early with grey and reports success.
bool jpeg_reaches_end(const OpenFile& file) {
  ByteStream in(file.fd);
  if (in.get() != 0xFF || in.get() != 0xD8) return false;
  int c = in.get();
  for (;;) {
    while (c != 0xFF && c != -1) c = in.get();
    if (c == -1) return false;
    int marker = in.get();
    while (marker == 0xFF) marker = in.get();  // fill bytes
    if (marker == -1) return false;
    if (marker == 0xD9) return true;
    const bool standalone = marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
    if (!standalone) {
      const int high = in.get();
      const int low = in.get();
      if (low == -1) return false;
      const int length = high << 8 | low;
      for (int i = 2; i < length; ++i) {
        if (in.get() == -1) return false;
      }
    }
    c = in.get();
  }
}

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Whether an uncompressed BMP file holds every pixel row its header
// declares (the last row's padding may be missing). The decoder itself
// reads a shorter file as a picture with black rows. Compressed rows and
// headers it does not know are left to the decoder.
bool bmp_rows_present(const OpenFile& file) {
  const std::string& b = file.start;
  if (b.size() < 34) return true;
  const int64_t offset = le(b, 10, 4);
  const uint32_t header = le(b, 14, 4);
  int64_t w = 0;
  int64_t h = 0;
  int64_t bits = 0;
  if (header == 12) {
    w = le(b, 18, 2);
    h = le(b, 20, 2);
    bits = le(b, 24, 2);
  } else if (header >= 40) {
    // 3 is bit fields, except in the 64-byte OS/2 header, where it is a
    // compression.
    const uint32_t compression = le(b, 30, 4);
    if (compression != 0 && (compression != 3 || header == 64) && compression != 6) return true;
    w = static_cast<int32_t>(le(b, 18, 4));
    h = static_cast<int32_t>(le(b, 22, 4));
    bits = le(b, 28, 2);
  } else {
    return true;
  }
  if (offset == 0 || w <= 0 || h == 0 || bits == 0 || bits > 32) return true;
  h = std::abs(h);
  const int64_t stride = (w * bits + 31) / 32 * 4;
  const int64_t last_row = (w * bits + 7) / 8;
  // A declared size whose rows do not even fit in 64 bits is beyond any
  // file.
  int64_t rows = 0, needed = 0;
  if (__builtin_mul_overflow(stride, h - 1, &rows) || __builtin_add_overflow(rows, offset + last_row, &needed)) {
    return false;
  }
  return file.size >= needed;
}

// The grey picture of a decoded one (see load_picture).
std::optional<GreyImage> grey_of(QImage image, std::string* reason) {
  const int32_t w = image.width();
  const int32_t h = image.height();
  if (image.format() != QImage::Format_Grayscale8 && image.format() != QImage::Format_Grayscale16) {
    // Qt's grey conversion differs between source formats (some take
    // colour-managed luminance, others a fixed weighting, and 16-bit
    // channels round differently), so colour goes through 8-bit RGB first
    // whatever the decoder produced.
    image = image.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull()) {
      set_reason(reason, "There is not enough memory for the picture.");
      return std::nullopt;
    }
  }
  GreyImage grey;
  try {
    grey.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  } catch (const std::bad_alloc&) {
    set_reason(reason, "There is not enough memory for the picture.");
    return std::nullopt;
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* out = grey.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    if (image.format() == QImage::Format_Grayscale8) {
      std::memcpy(out, image.constScanLine(y), static_cast<size_t>(w));
    } else {
      const auto* in = reinterpret_cast<const uint16_t*>(image.constScanLine(y));
      for (int32_t x = 0; x < w; ++x) out[x] = static_cast<uint8_t>((uint32_t{in[x]} * 255u + 32767u) / 65535u);
    }
  }
  return grey;
}

}  // namespace

std::optional<GreyImage> load_picture(const std::string& path, int32_t& width, int32_t& height,
                                      std::string* reason) {
  OpenFile file;
  if (!open_file(path, file, reason)) return std::nullopt;
  const std::string& magic = file.start;
  if (magic.empty()) {
    set_reason(reason, "The file is empty.");
    return std::nullopt;
  }
  if (magic.size() >= 2 && magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5')) {
    return load_pgm(path, width, height, reason);
  }

  // Qt reads through the descriptor already open, so the path's bytes never
  // pass through its file-name encoding.
  QFile device;
  if (!device.open(file.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    set_reason(reason, "The file cannot be read.");
    return std::nullopt;
  }
  QImageReader reader(&device);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(false);
  const QByteArray detected = reader.canRead() ? reader.format() : QByteArray();
  const auto format = std::find_if(kQtFormats.begin(), kQtFormats.end(), [&](const QtFormat& f) {
    return f.detected == std::string_view(detected.constData(), static_cast<size_t>(detected.size()));
  });
  if (format == kQtFormats.end()) {
    std::string text = "The file is not a picture in a format this program reads (PGM, PNG, JPEG, BMP, TIFF, WebP or PPM)";
    if (!detected.isEmpty()) text += "; its content is " + detected.toUpper().toStdString();
    set_reason(reason, std::move(text) + ".");
    return std::nullopt;
  }

  const QSize declared = reader.size();
  if (declared.isValid() && !size_allowed(declared.width(), declared.height(), reason)) return std::nullopt;
  const bool complete = format->detected == "jpeg"  ? jpeg_reaches_end(file)
                        : format->detected == "bmp" ? bmp_rows_present(file)
                                                    : true;
  if (!complete) {
    set_reason(reason, std::string("The file is cut short: it ends before the end of its ") + format->shown +
                           " picture data.");
    return std::nullopt;
  }

  keep_allocation_limit();
  QImage image;
  if (!reader.read(&image)) {
    set_reason(reason, std::string("The file cannot be read as a ") + format->shown +
                           " picture: " + reader.errorString().toStdString() + ".");
    return std::nullopt;
  }
  if (!declared.isValid() && !size_allowed(image.width(), image.height(), reason)) return std::nullopt;

  const int32_t w = image.width();
  const int32_t h = image.height();
  std::optional<GreyImage> grey = grey_of(std::move(image), reason);
  if (!grey) return std::nullopt;
  width = w;
  height = h;
  return grey;
}

void load_picture_plugins() {
  // Listing the formats asks every plugin for its capabilities, which loads
  // and instantiates each of them.
  static_cast<void>(QImageReader::supportedImageFormats());
  static_cast<void>(QImageWriter::supportedImageFormats());
}

}  // namespace korvane
