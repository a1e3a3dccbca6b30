/*
 * Checks load_picture by drawing pictures in code, writing them into a folder belonging to the
 * running test and comparing what is loaded with what was drawn: exactly for lossless formats,
 * within a small tolerance for JPEG. Expected pixels come from the drawn picture, from Qt's own
 * grey conversion or from read_pgm, and expected errors are compared as whole sentences. The
 * fixture saves, cuts and hand-writes files, while load() gathers the image, size and reason of
 * one call into a Loaded value. Headers too large to back with real pixels are assembled byte by
 * byte. WebP cases run only where Qt can write that format.
 */
#include "picture/picture_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/image_io.h"
#include "core/memory.h"
#include "testing/picture_read.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

using Loaded = test_files::PictureRead;

// The shared helper owns the width, height and reason passed to the callback, so a test can later
// see whether a failed load touched the sizes (Loaded::kUntouched).
Loaded load(const std::string& path) {
  return test_files::read_picture_with(
      [&](int32_t& w, int32_t& h, std::string* reason) { return load_picture(path, w, h, reason); });
}

// Goes through the same helper as load(), so the results of the two readers can be compared field
// by field.
Loaded read_as_pgm(const std::string& path) {
  return test_files::read_picture_with(
      [&](int32_t& w, int32_t& h, std::string* reason) { return read_pgm(path, w, h, reason); });
}

// WebP support comes from a Qt plugin that may not be installed, so callers ask here before adding
// a WebP case instead of failing without it.
bool has_writer(const char* format) { return QImageWriter::supportedImageFormats().contains(format); }

// An 8-bit grey picture using every value, in a pattern that is not
// symmetric in x and y.
QImage grey_picture(int w = 37, int h = 23) {
  QImage image(w, h, QImage::Format_Grayscale8);
  for (int y = 0; y < h; ++y) {
    // A step right adds 7 and a step down adds 31, so (1, 0) holds 7 and (0, 1) holds 31: a load
    // that swapped the axes would not compare equal.
    for (int x = 0; x < w; ++x) image.scanLine(y)[x] = static_cast<uchar>((x * 7 + y * 31) % 256);
  }
  return image;
}

// A colour picture: saturated and mixed colours, and a row of neutral greys.
QImage colour_picture(int w = 37, int h = 23) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int v = (x * 7 + y * 13) % 256;
      // Row 5 has equal channels, which the colour test uses to check its own expected values. The
      // blue term falls by 11 a row and is still 13 in the last default row (y = 22); from y = 24
      // it would be negative, so taller pictures need another formula.
      image.setPixel(x, y, y == 5 ? qRgb(v, v, v) : qRgb(v, (x * 29 + y) % 256, (255 - y * 11) % 256));
    }
  }
  return image;
}

// A smooth picture, for formats that lose detail.
QImage smooth_picture(QImage::Format format, int w = 64, int h = 48) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    // At the default size the channels peak at 166, 201 and 200, so nothing wraps and JPEG loss
    // stays small. At 256 x 192 red and green pass 255 and qRgb keeps their low 8 bits, giving
    // sharp edges; that size serves only the tests of cut files, where the pixels are not
    // compared.
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(40 + x * 2, 60 + y * 3, 200 - x - y));
  }
  return image.convertToFormat(format);
}

GreyImage pixels_of(const QImage& grey8) {
  GreyImage pixels;
  for (int y = 0; y < grey8.height(); ++y) {
    // Copies row by row because QImage pads each scan line to a multiple of 4 bytes: a row 37
    // pixels wide occupies 40 bytes, and one copy of the whole block would carry 3 padding bytes a
    // row into the result.
    pixels.insert(pixels.end(), grey8.constScanLine(y), grey8.constScanLine(y) + grey8.width());
  }
  return pixels;
}

// The grey picture Qt's conversion makes of an 8-bit colour picture.
GreyImage qt_grey_of(const QImage& colour) {
  // The step through RGB32 fixes the format the grey conversion starts from, since Qt's result can
  // differ between source formats.
  return pixels_of(colour.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_Grayscale8));
}

class PictureLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes running side by side out of each
    // other's files. The folder is removed before it is created, in case an earlier process with
    // the same id left one behind.
    dir_ = fs::temp_directory_path() /
           ("korvane_picture_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write_bytes(const std::string& name, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a reader.
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  // Saves in the given format whatever the name says; quality 100 makes
  // WebP lossless.
  std::string save(const QImage& image, const std::string& name, const char* format, int quality = -1) const {
    QImageWriter writer(QString::fromStdString(path(name)), format);
    // A negative quality leaves the writer at its default for the format.
    if (quality >= 0) writer.setQuality(quality);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(writer.write(image)) << name << ": " << writer.errorString().toStdString();
    return path(name);
  }

  std::string bytes_of(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A copy of a file with only its first half.
  std::string first_half(const std::string& file, const std::string& name) const {
    const std::string bytes = bytes_of(file);
    return write_bytes(name, bytes.substr(0, bytes.size() / 2));
  }

  fs::path dir_;
};

void expect_picture(const Loaded& got, const GreyImage& expected, int32_t w, int32_t h, const std::string& what) {
  // Must come before the dereference of got.image below. A failure here leaves only this helper;
  // the calling test carries on with its next case.
  ASSERT_TRUE(got.image.has_value()) << what << ": " << got.reason;
  EXPECT_EQ(got.width, w) << what;
  EXPECT_EQ(got.height, h) << what;
  EXPECT_EQ(*got.image, expected) << what;
}

TEST_F(PictureLoaderTest, EightBitGreyLoadsExactlyFromEveryLosslessFormat) {
  const QImage picture = grey_picture();
  std::vector<std::pair<const char*, int>> formats{{"png", -1}, {"bmp", -1}, {"tiff", -1}};
  if (has_writer("webp")) formats.push_back({"webp", 100});
  for (const auto& [format, quality] : formats) {
    const std::string file = save(picture, std::string("grey.") + format, format, quality);
    expect_picture(load(file), pixels_of(picture), picture.width(), picture.height(), format);
  }
}

TEST_F(PictureLoaderTest, SixteenBitGreyScalesToNearestEightBitValue) {
  // v * 255 / 65535 = v / 257: each pair sits on either side of a half.
  constexpr std::array<std::pair<uint16_t, uint8_t>, 10> kValues{{
      {0, 0}, {128, 0}, {129, 1}, {257, 1}, {32767, 127}, {32768, 128}, {65406, 254}, {65407, 255}, {65535, 255},
      {1000, 4},
  }};
  QImage picture(static_cast<int>(kValues.size()), 2, QImage::Format_Grayscale16);
  GreyImage expected;
  for (int y = 0; y < 2; ++y) {
    for (size_t x = 0; x < kValues.size(); ++x) {
      // The second row runs through the pairs backwards, so it starts with 1000 -> 4 where the
      // first starts with 0 -> 0. Rows that were swapped or repeated would be noticed.
      const auto& [in, out] = kValues[y == 0 ? x : kValues.size() - 1 - x];
      reinterpret_cast<uint16_t*>(picture.scanLine(y))[x] = in;
      expected.push_back(out);
    }
  }
  for (const char* format : {"png", "tiff"}) {
    const std::string file = save(picture, std::string("grey16.") + format, format);
    // Confirms that the file really decodes to 16-bit samples. If the writer had reduced them to 8
    // bits, the comparison below would no longer exercise the loader's own scaling.
    ASSERT_EQ(QImageReader(QString::fromStdString(file)).read().format(), QImage::Format_Grayscale16) << format;
    expect_picture(load(file), expected, picture.width(), 2, format);
  }
}

TEST_F(PictureLoaderTest, ColourGivesQtsGreyAlikeInEveryLosslessFormat) {
  // Decoders hand colour over in different pixel formats (and Qt's grey
  // conversion differs between them); the grey must not depend on the file
  // format, nor on 8 or 16 bits a channel.
  const QImage picture = colour_picture();
  const GreyImage expected = qt_grey_of(picture);
  for (int x = 0; x < picture.width(); ++x) {
    // Checks the expectation itself before it is used: a neutral grey must keep its value. At x =
    // 0 in row 5 the value is 5 * 13 = 65, and the expected grey must be 65 too.
    ASSERT_EQ(expected[5 * picture.width() + x], qRed(picture.pixel(x, 5))) << "neutral grey at " << x;
  }
  std::vector<std::tuple<const char*, QImage::Format, int>> files{
      {"ppm", QImage::Format_RGB32, -1},   {"bmp", QImage::Format_RGB32, -1},  {"png", QImage::Format_RGB32, -1},
      {"png", QImage::Format_RGBX64, -1},  {"tiff", QImage::Format_RGB32, -1}, {"tiff", QImage::Format_RGBA8888, -1},
      {"tiff", QImage::Format_RGBX64, -1},
  };
  if (has_writer("webp")) files.push_back({"webp", QImage::Format_RGB32, 100});
  int n = 0;
  for (const auto& [format, pixels, quality] : files) {
    const std::string what = std::string(format) + " from Qt pixel format " + std::to_string(pixels);
    // The number keeps the names apart when a format occurs more than once, and the names have no
    // extension, so nothing but the content tells the formats apart.
    const std::string file = save(picture.convertToFormat(pixels), "colour" + std::to_string(n++), format, quality);
    expect_picture(load(file), expected, picture.width(), picture.height(), what);
  }
  // The first entry of the list is the PPM case and was saved as colour0; the magic shows that it
  // was written as raw colour and not as a grey variant. PPM has to stay first in the list for
  // this to hold.
  EXPECT_EQ(bytes_of(path("colour0")).substr(0, 2), "P6");
}

TEST_F(PictureLoaderTest, JpegLoadsWithinItsLoss) {
  for (const QImage::Format pixels : {QImage::Format_Grayscale8, QImage::Format_RGB32}) {
    const QImage picture = smooth_picture(pixels);
    const GreyImage expected = pixels == QImage::Format_Grayscale8 ? pixels_of(picture) : qt_grey_of(picture);
    // The second pass overwrites the file of the first, which is fine because each picture is
    // loaded before the next is saved.
    const Loaded got = load(save(picture, "smooth.jpg", "jpeg", 95));
    ASSERT_TRUE(got.image.has_value()) << got.reason;
    ASSERT_EQ(got.width, picture.width());
    ASSERT_EQ(got.height, picture.height());
    // The sizes were asserted above, so index i means the same pixel in both pictures. ASSERT_NEAR
    // stops at the first pixel more than 3 grey levels off instead of reporting thousands.
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR((*got.image)[i], expected[i], 3) << "pixel " << i << ", Qt pixel format " << pixels;
    }
  }
}

TEST_F(PictureLoaderTest, RecognisesTheFileByItsContentNotItsName) {
  const QImage picture = grey_picture();
  expect_picture(load(save(picture, "really_png.pgm", "png")), pixels_of(picture), picture.width(),
                 picture.height(), "PNG named .pgm");
  // A name whose bytes are not UTF-8 is opened as it is.
  const std::string latin1 = path("gr\xfc\xdf.png");
  // Copied through std::filesystem because save() passes names through QString::fromStdString,
  // which decodes UTF-8 and would replace these two bytes with other characters.
  fs::copy_file(path("really_png.pgm"), latin1);
  expect_picture(load(latin1), pixels_of(picture), picture.width(), picture.height(), "name not in UTF-8");

  const std::string pgm = "P5\n3 2\n255\n" + std::string("\x01\x02\x03\xfd\xfe\xff", 6);
  const GreyImage expected{1, 2, 3, 253, 254, 255};
  for (const char* name : {"really_pgm.png", "really_pgm.jpg", "really_pgm"}) {
    expect_picture(load(write_bytes(name, pgm)), expected, 3, 2, name);
  }
}

TEST_F(PictureLoaderTest, PgmLoadsExactlyAsThePgmReaderReadsIt) {
  // The files the PGM reader reads correctly (see load_pgm).
  const std::vector<std::pair<const char*, std::string>> files{
      {"raw", "P5\n4 2\n255\n" + std::string("\x00\x10\x80\xff\x7f\x01\x02\x03", 8)},
      {"raw with comment", "P5\n# made by hand\n2 2\n255\nabcd"},
      {"plain", "P2\n3 2\n255\n0 1 2\n253 254 300\n"},
      {"plain, CR LF", "P2\r\n2 2\r\n255\r\n9 8\r\n7 6\r\n"},
      {"no size line", "P5\n"},
  };
  for (const auto& [what, bytes] : files) {
    const std::string file = write_bytes("picture.pgm", bytes);
    const Loaded got = load(file);
    const Loaded expected = read_as_pgm(file);
    // Two empty optionals compare equal, so this also covers a file both readers refuse; the size
    // and reason checks then require them to refuse it in the same way.
    EXPECT_EQ(got.image, expected.image) << what;
    EXPECT_EQ(got.width, expected.width) << what;
    EXPECT_EQ(got.height, expected.height) << what;
    EXPECT_EQ(got.reason, expected.reason) << what;
  }
}

// Where the PGM reader misreads a file, the loader reads it as the format
// defines it or refuses it.
TEST_F(PictureLoaderTest, PgmFilesThePgmReaderMisreadsLoadAsWritten) {
  expect_picture(load(write_bytes("one_line.pgm", "P5 2 2 255\nabcd")), GreyImage{'a', 'b', 'c', 'd'}, 2, 2,
                 "one-line header");
  // Two samples of two bytes each: 0 stays 0, and 65535 / 257 gives 255.
  expect_picture(load(write_bytes("wide.pgm", "P5\n2 1\n65535\n" + std::string("\x00\x00\xff\xff", 4))),
                 GreyImage{0, 255}, 2, 1, "16-bit raw");
  // The header promises 4 * 2 = 8 pixels and two bytes follow, hence the 6 in the expected
  // sentence.
  const Loaded shortened = load(write_bytes("short.pgm", "P5\n4 2\n255\nab"));
  EXPECT_FALSE(shortened.image);
  EXPECT_EQ(shortened.reason, "The picture ends 6 pixels early: the header promises 4 x 2.");
}

// The error Qt's reader gives for a file.
std::string qt_error_of(const std::string& file) {
  QImageReader reader(QString::fromStdString(file));
  // Makes Qt ignore the file name. The read on the next line has to come before errorString(),
  // since the message is set by the failed read.
  reader.setDecideFormatFromContent(true);
  EXPECT_TRUE(reader.read().isNull()) << file;
  return reader.errorString().toStdString();
}

TEST_F(PictureLoaderTest, RefusesWhatItCannotReadAndSaysWhy) {
  const QImage grey = grey_picture(64, 48);
  const QImage colour = smooth_picture(QImage::Format_RGB32, 256, 192);
  std::vector<std::pair<std::string, std::string>> cases{
      {path("missing.png"), "The file cannot be opened."},
      {path(""), "The file cannot be read."},  // the folder itself
      {write_bytes("empty.png", ""), "The file is empty."},
      {write_bytes("notes.png", "Some words, not a picture.\n"),
       "The file is not a picture in a format this program reads (PGM, PNG, JPEG, BMP, TIFF, WebP or PPM)."},
      {write_bytes("plain.pbm", "P1\n2 2\n0 1\n1 0\n"),
       "The file is not a picture in a format this program reads (PGM, PNG, JPEG, BMP, TIFF, WebP or PPM); its "
       "content is PBM."},
      {first_half(save(colour, "c.jpg", "jpeg"), "cut.jpg"),
       "The file is cut short: it ends before the end of its JPEG picture data."},
      {first_half(save(colour, "c.bmp", "bmp"), "cut.bmp"),
       "The file is cut short: it ends before the end of its BMP picture data."},
      {first_half(save(grey, "g.bmp", "bmp"), "cut8.bmp"),
       "The file is cut short: it ends before the end of its BMP picture data."},
  };
  // For these formats the reason ends with the decoder's own message. It is asked from Qt at run
  // time rather than written out here, so the test does not depend on the wording of the installed
  // Qt.
  std::vector<std::pair<const char*, std::string>> decoder_failures{
      {"PNG", first_half(save(grey, "g.png", "png"), "cut.png")},
      {"TIFF", first_half(save(grey, "g.tif", "tiff"), "cut.tif")},
      {"PPM", first_half(save(colour, "c.ppm", "ppm"), "cut.ppm")},
  };
  if (has_writer("webp")) decoder_failures.push_back({"WebP", first_half(save(colour, "c.webp", "webp"), "cut.webp")});
  for (const auto& [shown, file] : decoder_failures) {
    cases.push_back({file, std::string("The file cannot be read as a ") + shown + " picture: " + qt_error_of(file) + "."});
  }
  for (const auto& [file, reason] : cases) {
    const Loaded got = load(file);
    EXPECT_FALSE(got.image.has_value()) << file;
    EXPECT_EQ(got.reason, reason) << file;
    // A refused file must leave the caller's width and height as they were, so both still hold the
    // marker value the helper put there.
    EXPECT_EQ(got.width, Loaded::kUntouched) << file;
    EXPECT_EQ(got.height, Loaded::kUntouched) << file;
  }
}

uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    // The cast matters for bytes of 0x80 and above: as a signed char they would be sign-extended
    // and flip the upper 24 bits of crc too.
    crc ^= static_cast<unsigned char>(c);
    // The subtraction builds a mask without a branch: 0 - 1 is all ones when the low bit is set,
    // so the constant is applied, and 0 - 0 is zero when it is clear.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores its numbers: 70000 is 0x00011170 and becomes 00 01 11
// 70.
std::string big_endian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Least significant byte first, as BMP stores its numbers. With bytes = 2 only the low half is
// kept, so 24 becomes 18 00.
std::string little_endian(uint32_t v, int bytes = 4) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  // The length counts the data alone, while the checksum covers type and data together. An empty
  // chunk such as IEND is therefore still 12 bytes long: length, type and checksum.
  return big_endian(static_cast<uint32_t>(data.size())) + body + big_endian(crc32_of(body));
}

// A PNG declaring an 8-bit grey picture of the given size, with no pixel
// data.
std::string png_header(uint32_t w, uint32_t h) {
  // The length 5 is needed because the literal contains zero bytes; without it std::string would
  // stop after the first byte and the IHDR chunk would be too short.
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", big_endian(w) + big_endian(h) + std::string("\x08\x00\x00\x00\x00", 5)) +
         png_chunk("IDAT", "") + png_chunk("IEND", "");
}

// A 24-bit BMP header of the given size, with no pixel rows.
std::string bmp_header(int32_t w, int32_t h) {
  // The fields add up to 54 bytes, a 14-byte file header and a 40-byte information header. The
  // pixel offset is also 54, so the pixel rows would start exactly where the file ends.
  return "BM" + little_endian(0) + little_endian(0) + little_endian(54) + little_endian(40) +
         little_endian(static_cast<uint32_t>(w)) + little_endian(static_cast<uint32_t>(h)) + little_endian(1, 2) +
         little_endian(24, 2) + little_endian(0) + little_endian(0) + little_endian(0) + little_endian(0) +
         little_endian(0) + little_endian(0);
}

TEST_F(PictureLoaderTest, RefusesAHugeDeclaredSizeBeforeDecoding) {
  // 70000 * 70000 is 4.9 billion pixels, above INT32_MAX. The file holds no pixel data at all, so
  // this reason can only come from the header.
  const Loaded bomb = load(write_bytes("bomb.png", png_header(70000, 70000)));
  EXPECT_FALSE(bomb.image.has_value());
  EXPECT_EQ(bomb.reason, "The picture is too large: 70000 x 70000 is more than 2147483647 pixels.");

  // The 1000 x 1000 file is refused because its estimate of about 13.0 MB exceeds these 8 MB. The
  // 37 x 23 picture, loaded under the same limit, has to succeed, which shows that the limit is
  // weighed against the size of each picture.
  set_available_memory(8 * 1000 * 1000);
  const Loaded got = load(write_bytes("large.bmp", bmp_header(1000, 1000)));
  const Loaded small = load(save(grey_picture(), "small.png", "png"));
  // Called as soon as both loads are done, so the low limit does not apply to the load further
  // down.
  set_available_memory(0);
  EXPECT_FALSE(got.image.has_value());
  EXPECT_EQ(got.reason,
            "The picture is 1000 x 1000 pixels and needs about 13.0 MB to load and edge-detect; 8.0 MB is "
            "available.");
  EXPECT_TRUE(small.image.has_value()) << small.reason;

  // Rows whose byte count does not fit in 64 bits are simply not in the file.
  const Loaded rows = load(write_bytes("rows.bmp", bmp_header(2'000'000'000, 2'000'000'000)));
  // A row is 2,000,000,000 * 3 = 6e9 bytes, and as many rows make 1.2e19, above the signed 64-bit
  // maximum of about 9.2e18. A product that wrapped could look small enough to be present in the
  // file.
  EXPECT_FALSE(rows.image.has_value());
  EXPECT_EQ(rows.reason, "The file is cut short: it ends before the end of its BMP picture data.");
}

TEST_F(PictureLoaderTest, DecodesAPictureBeyondQtsDefaultAllocationLimit) {
  // 144 MB of 16-bit grey: more than the 128 MiB Qt allows by default, well
  // within the working-memory budget.
  QImage picture(9000, 8000, QImage::Format_Grayscale16);
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<uint16_t*>(picture.scanLine(y));
    // The largest sample is 8999 * 7 = 62993, so the cast to 16 bits loses nothing and the
    // expected greys follow from x alone.
    for (int x = 0; x < picture.width(); ++x) row[x] = static_cast<uint16_t>(x * 7);
  }
  const Loaded got = load(save(picture, "large.tif", "tiff"));
  ASSERT_TRUE(got.image.has_value()) << got.reason;
  // The sizes are asserted because the index below assumes rows of 9000 pixels.
  ASSERT_EQ(got.width, 9000);
  ASSERT_EQ(got.height, 8000);
  const GreyImage& grey = *got.image;
  EXPECT_EQ(grey[0], 0);
  EXPECT_EQ(grey[size_t{4000} * 9000 + 1000], 27);  // 7000 / 257 = 27.2
  EXPECT_EQ(grey.back(), 245);                       // 62993 / 257 = 245.1
}

TEST_F(PictureLoaderTest, LoadsWithoutAnApplicationAndFromSeveralThreadsAtOnce) {
  // Guards the premise of the test: if something had created an application object, the loads
  // below would no longer show that none is needed.
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  const QImage picture = grey_picture();
  const std::vector<std::string> files{save(picture, "a.png", "png"), save(picture, "a.tif", "tiff"),
                                       save(colour_picture(), "a.jpg", "jpeg")};
  std::vector<std::thread> threads;
  // Sized before the first thread starts and not resized afterwards. Each thread writes only to
  // its own row, so no lock is needed.
  std::vector<std::vector<Loaded>> seen(8, std::vector<Loaded>(files.size()));
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      // Starting at file t modulo 3 makes different decoders run at the same time: thread 0 begins
      // with the PNG, thread 1 with the TIFF, thread 2 with the JPEG. t is captured by value
      // because the loop goes on changing it.
      for (size_t i = 0; i < files.size(); ++i) seen[t][(i + t) % files.size()] = load(files[(i + t) % files.size()]);
    });
  }
  // The threads hold references to files and seen, so all must have finished before the results
  // are read.
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < files.size(); ++i) {
    const Loaded alone = load(files[i]);
    ASSERT_TRUE(alone.image.has_value()) << files[i] << ": " << alone.reason;
    for (const auto& row : seen) EXPECT_EQ(row[i].image, alone.image) << files[i];
  }
}

}  // namespace
}  // namespace korvane
