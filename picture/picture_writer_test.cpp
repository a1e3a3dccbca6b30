/*
 * Checks the PNG encoder by a round trip: colour words are encoded, decoded again through Qt and
 * compared word for word after the unused top byte is masked off. Further tests cover file names,
 * buffers that are too short, sizes that are not positive, writing to disk and encoding on several
 * threads. encode_png also serves as the reference for the bytes write_png leaves in the file.
 */
#include "picture/picture_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A picture with saturated, mixed and grey colours in a pattern that is not
// symmetric in x and y; the byte above the colour is set in some words and
// must not reach the file.
DisplayBuffer colour_words(int32_t w, int32_t h) {
  DisplayBuffer words;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t rgb = uint32_t((x * 37 + y * 11) % 256) << 16 | uint32_t((x * 5 + y * 71) % 256) << 8 |
                           uint32_t((x * 13 + y * 3) % 256);
      // Words whose x + y is a multiple of 5, starting with (0, 0), carry 0xAB in the top byte;
      // the others carry zero there.
      words.push_back((x + y) % 5 == 0 ? rgb | 0xAB000000u : rgb);
    }
  }
  return words;
}

// The decoded picture's 0x00RRGGBB words.
DisplayBuffer decoded_words(const std::string& png, int32_t& w, int32_t& h) {
  // Data that cannot be decoded gives a null image, so w and h become 0 and no words are returned,
  // which the callers' comparisons then report.
  const QImage image = QImage::fromData(QByteArray(png.data(), qsizetype(png.size())), "png")
                           .convertToFormat(QImage::Format_RGB32);
  w = image.width();
  h = image.height();
  DisplayBuffer words;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
    // RGB32 pixels read back with 0xFF in the top byte, so it is cleared to match the 0x00RRGGBB
    // form.
    for (int x = 0; x < w; ++x) words.push_back(row[x] & 0x00FFFFFFu);
  }
  return words;
}

TEST(PictureWriter, PngNamesAreRecognisedWhateverTheirCase) {
  for (const char* name : {"a.png", "A.PNG", "dir.bmp/x.Png", ".png", "out/overlay.pNg"}) {
    EXPECT_TRUE(is_png_name(name)) << name;
  }
  for (const char* name : {"a.bmp", "a", "png", "a.png.bmp", "a.pn", "a.png ", "a_png", ""}) {
    EXPECT_FALSE(is_png_name(name)) << name;
  }
}

TEST(PictureWriter, PngHoldsEveryColourExactly) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  const int32_t w = 37;
  const int32_t h = 23;
  const DisplayBuffer words = colour_words(w, h);
  const std::optional<std::string> png = encode_png(words, w, h);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  int32_t got_w = 0;
  int32_t got_h = 0;
  DisplayBuffer expected = words;
  for (uint32_t& word : expected) word &= 0x00FFFFFFu;
  EXPECT_EQ(decoded_words(*png, got_w, got_h), expected);
  EXPECT_EQ(got_w, w);
  EXPECT_EQ(got_h, h);
}

TEST(PictureWriter, MissingWordsAreBlackAndAnEmptySizeIsRefused) {
  DisplayBuffer words = colour_words(4, 3);
  // Leaves 5 of 12 words: the first row complete, one pixel of the second and nothing of the
  // third, so both a partial and a wholly absent row are covered.
  words.resize(5);
  const std::optional<std::string> png = encode_png(words, 4, 3);
  ASSERT_TRUE(png.has_value());
  int32_t w = 0;
  int32_t h = 0;
  const DisplayBuffer got = decoded_words(*png, w, h);
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i < 5 ? words[i] & 0x00FFFFFFu : 0u) << i;

  EXPECT_FALSE(encode_png(words, 0, 3).has_value());
  EXPECT_FALSE(encode_png(words, 4, -1).has_value());
}

TEST(PictureWriter, WritesTheFileAndReportsAFileItCannotWrite) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_picture_writer_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "p.png").string();
  std::ofstream(file, std::ios::binary) << std::string(10000, 'x');  // replaced, not appended to
  const DisplayBuffer words = colour_words(9, 7);
  ASSERT_TRUE(write_png(file, words, 9, 7));
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes, encode_png(words, 9, 7).value());
  // The parent folder does not exist, so the encoding succeeds and the write itself has to fail.
  EXPECT_FALSE(write_png((dir / "missing" / "p.png").string(), words, 9, 7));
  // Here the encoding fails first, and the next check confirms that no empty file was left behind.
  EXPECT_FALSE(write_png((dir / "empty.png").string(), words, 0, 0));
  EXPECT_FALSE(fs::exists(dir / "empty.png"));
  fs::remove_all(dir);
}

TEST(PictureWriter, EncodesFromSeveralThreadsAtOnce) {
  const DisplayBuffer words = colour_words(64, 48);
  const std::string alone = encode_png(words, 64, 48).value();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::string& out : seen) {
    // Each out is a different element of seen, which is not resized while the threads run, so they
    // share only the words they read.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) out = encode_png(words, 64, 48).value_or("");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& out : seen) EXPECT_EQ(out, alone);
}

}  // namespace
}  // namespace korvane
