/*
 * Checks the PGM readers, the BMP writer and the file name helper against exact bytes, sizes and
 * refusal sentences. Most reader tests build a whole file as a string and pass it through
 * read_bytes or load_bytes, which gather the image, size and reason into one struct; the file
 * tests go through read_pgm with real files, FIFOs and a device. The line-by-line reader is pinned
 * down first, and its results then serve as the baseline that load_pgm must match, apart from a
 * listed set of headers and rasters. The memory limit is state shared by the whole process, so the
 * PgmReader fixture resets it after each test.
 */
#include "core/image_io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/memory.h"
#include "testing/temp_dir_fixture.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The outcome of one read_pgm_bytes call. Width and height start at -7, a size the reader can't
// return because it refuses 0 and less, so a -7 after a refusal shows that the outputs were left
// alone.
struct Read {
  std::optional<GreyImage> image;
  int32_t width = -7;
  int32_t height = -7;
  std::string reason;
};

Read read_bytes(const std::string& bytes) {
  Read r;
  r.image = read_pgm_bytes(bytes, r.width, r.height, &r.reason);
  return r;
}

// Converts through the element type, so a negative char such as '\xff' becomes the sample 255.
GreyImage bytes_of(const std::string& s) { return GreyImage(s.begin(), s.end()); }

// Restores the measured available memory after tests that fix it.
class PgmReader : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test body early, so a limit fixed by one test can't decide
  // whether the next test's picture fits.
  void TearDown() override { set_available_memory(0); }
};

// --- Header and raster layout -------------------------------------------

TEST_F(PgmReader, RawWithCommentLineReadsTheEightBytes) {
  // The raster holds a line feed, a '#' and a carriage return: raw data is
  // taken byte for byte, never split into lines.
  const std::string data("\x00\n#\r\xff" "abc", 8);
  // The explicit length 8 above keeps the leading zero byte, at which a plain C string would end.
  // The literal is split before "abc" because a, b and c are hex digits and would otherwise be
  // read as part of \xff.
  const Read r = read_bytes("P5\n# made by hand\n4 2\n255\n" + data);
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 2);
  EXPECT_EQ(*r.image, bytes_of(data));
}

TEST_F(PgmReader, CarriageReturnLineEndsReadTheSame) {
  const std::string data = "ABCDEFGH";
  const Read lf = read_bytes("P5\n# c\n4 2\n255\n" + data);
  // The carriage return stays at the end of each line, so the magic has to be compared without it.
  // Taken as another magic, this file would be plain, and "ABCDEFGH" would be one token that is no
  // number, giving eight zeros.
  const Read crlf = read_bytes("P5\r\n# c\r\n4 2\r\n255\r\n" + data);
  ASSERT_TRUE(lf.image && crlf.image);
  EXPECT_EQ(crlf.width, 4);
  EXPECT_EQ(crlf.height, 2);
  EXPECT_EQ(*crlf.image, *lf.image);
  EXPECT_EQ(*crlf.image, bytes_of(data));
}

TEST_F(PgmReader, HeaderOnTheFirstLineTakesTheNextLineAsSize) {
  // Only the first token of the magic line counts here: it makes the file raw, and the 4 2 255
  // after it is ignored. "3 1" is then the size and "255" the maximum, which leaves "xyz" as the
  // raster.
  const Read r = read_bytes("P5 4 2 255\n3 1\n255\nxyz");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(r.width, 3);
  EXPECT_EQ(r.height, 1);
  EXPECT_EQ(*r.image, bytes_of("xyz"));
}

TEST_F(PgmReader, CommentBetweenSizeAndMaximumIsSkippedInRawFiles) {
  // If the remark were counted as the maximum-value line, the raster would begin at "255" and the
  // pixels would be '2' and '5'.
  const Read r = read_bytes("P5\n2 1\n# remark\n255\nAB");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, bytes_of("AB"));
}

TEST_F(PgmReader, BlankLineBecomesTheSizeLineAndIsRefused) {
  // A blank line is counted like any other line without a '#'. It holds no tokens, so width and
  // height both convert to 0, and "4 2" is never tried as the size.
  const Read r = read_bytes("P5\n\n4 2\n255\nABCDEFGH");
  EXPECT_FALSE(r.image);
  EXPECT_EQ(r.reason, "The picture's width and height must be greater than 0.");
}

TEST_F(PgmReader, RawDataShorterThanThePictureLeavesZeros) {
  const Read r = read_bytes("P5\n3 2\n255\nab");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, (GreyImage{'a', 'b', 0, 0, 0, 0}));
}

TEST_F(PgmReader, RawFileWithoutMaximumLineIsAllZeros) {
  // Only a missing size line is refused for ending early. Once the size is known, the end of the
  // file just leaves the remaining pixels at 0.
  const Read r = read_bytes("P5\n2 2\n");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, GreyImage(4, 0));
}

TEST_F(PgmReader, RawReadingStopsAfterThePixels) {
  const Read r = read_bytes("P5\n2 1\n255\nABtrailing bytes\n");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, bytes_of("AB"));
}

// --- Plain samples ------------------------------------------------------

TEST_F(PgmReader, PlainSampleLineWithHashLosesAllItsSamples) {
  // The 10 and 20 stand before the '#' but are dropped with their line, so filling starts again at
  // the first pixel with 1.
  const Read r = read_bytes("P2\n3 2\n255\n10 20 # remark\n1 2 3\n4\t5  6\n");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, (GreyImage{1, 2, 3, 4, 5, 6}));
}

TEST_F(PgmReader, PlainSamplesKeepTheirLowEightBitsAndIgnoreTheMaximum) {
  // 300 is 256 + 44 and keeps 44, -1 has all bits set and gives 255, and 256 gives 0. The maximum
  // of 65535 causes no scaling.
  const Read r = read_bytes("P2\n4 1\n65535\n300 -1 256 255\n");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, (GreyImage{44, 255, 0, 255}));
}

TEST_F(PgmReader, PlainSampleConversion) {
  struct Case {
    const char* token;
    uint8_t value;
  };
  // Conversion takes at most one sign and then digits up to the first other character; without a
  // digit the value is 0. Long numbers wrap instead of stopping at a limit: 4294967301 is 2^32 + 5
  // and gives 5, -300 + 512 gives 212, and the two 30-digit values give 210 and 256 - 210 = 46.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-300", 212},
      {"4294967301", 5},  // past 32 bits
      {"123456789012345678901234567890", 210},
      {"-123456789012345678901234567890", 46},
      {"12abc", 12},
      {"abc", 0},
      {"-", 0},
      {"+-5", 0},
      {"3-4", 3},
  };
  for (const Case& c : cases) {
    const Read r = read_bytes(std::string("P2\n1 1\n255\n") + c.token + "\n");
    ASSERT_TRUE(r.image) << c.token;
    EXPECT_EQ((*r.image)[0], c.value) << c.token;
  }
}

TEST_F(PgmReader, PlainSamplesFillRowMajorAcrossLinesAndIgnoreExtras) {
  // Line breaks need not match rows: the first line holds half a row, the second ends one row and
  // starts the next, and the blank line adds nothing. The 4 completes the picture, so 5 to 8 are
  // ignored.
  const Read r = read_bytes("P2\r\n2 2\r\n255\r\n1\r\n2 3\r\n\r\n4 5 6 7\r\n8");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, (GreyImage{1, 2, 3, 4}));
}

TEST_F(PgmReader, TooFewPlainSamplesLeaveZeros) {
  // The last line has no line feed and its sample still counts.
  const Read r = read_bytes("P2\n3 1\n255\n9");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, (GreyImage{9, 0, 0}));
}

TEST_F(PgmReader, AnyMagicOtherThanP5MeansPlainSamples) {
  for (const char* magic : {"P2", "p5", "P5x", "hello", ""}) {
    const Read r = read_bytes(std::string(magic) + "\n2 1\n255\n65 66\n");
    ASSERT_TRUE(r.image) << magic;
    EXPECT_EQ(*r.image, (GreyImage{65, 66})) << magic;
  }
}

// --- Sizes and refusals -------------------------------------------------

TEST_F(PgmReader, SizeTokensConvertLikeSignedDecimals) {
  struct Case {
    const char* line;
    int32_t width;
    int32_t height;
  };
  // Tokens after the second are ignored, and "2px" converts as far as its digits go. The files
  // hold no samples, which a plain picture allows, so the size line alone decides the outcome.
  const Case cases[] = {
      {"3 2", 3, 2},
      {"+3 2px", 3, 2},
      {"\t3\t\t2 9 9", 3, 2},
      {"03 002", 3, 2},
  };
  for (const Case& c : cases) {
    const Read r = read_bytes(std::string("P2\n") + c.line + "\n255\n");
    ASSERT_TRUE(r.image) << c.line << ": " << r.reason;
    EXPECT_EQ(r.width, c.width) << c.line;
    EXPECT_EQ(r.height, c.height) << c.line;
  }
}

TEST_F(PgmReader, RefusedFilesGiveAReasonAndLeaveTheSizeAlone) {
  struct Case {
    std::string bytes;
    std::string reason_start;
  };
  const std::string ends = "The file ends before its size line.";
  const std::string positive = "The picture's width and height must be greater than 0.";
  const std::string large = "The picture is too large: ";
  // 50000 x 50000 is 2,500,000,000 pixels, above INT32_MAX although each side fits in 32 bits.
  // Just the start of the sentence is compared, since the rest names the numbers.
  const Case cases[] = {
      {"", ends},
      {"P5", ends},
      {"P5\n", ends},
      {"P5\n# only a comment\n", ends},
      {"# comment\n#another\n", ends},
      {"P5\n0 5\n255\n", positive},
      {"P5\n5 0\n255\n", positive},
      {"P5\n-3 5\n255\n", positive},
      {"P5\n5\n255\n", positive},  // missing height gives 0
      {"P5\nx y\n255\n", positive},
      {"P5\n-99999999999999999999 5\n255\n", positive},
      {"P5\n50000 50000\n255\n", large},
      {"P5\n99999999999999999999 99999999999999999999\n255\n", large},
  };
  for (const Case& c : cases) {
    const Read r = read_bytes(c.bytes);
    EXPECT_FALSE(r.image) << c.bytes;
    EXPECT_EQ(r.reason.substr(0, c.reason_start.size()), c.reason_start) << c.bytes;
    EXPECT_EQ(r.width, -7);
    EXPECT_EQ(r.height, -7);
  }
}

TEST_F(PgmReader, PixelCountBeyondInt32IsRefused) {
  // With the limit at its highest, the memory check can't be what refuses the file. 65536 x 32768
  // is 2^31, exactly one pixel more than INT32_MAX.
  set_available_memory(std::numeric_limits<int64_t>::max());
  const Read r = read_bytes("P5\n65536 32768\n255\n");
  EXPECT_FALSE(r.image);
  EXPECT_EQ(r.reason, "The picture is too large: 65536 x 32768 is more than 2147483647 pixels.");
}

TEST_F(PgmReader, PictureBeyondTheAvailableMemoryIsRefusedBeforeAllocating) {
  // 100,000,000 pixels at 13 bytes each need 1.3 GB, just above the 1.25 GB set here, which the
  // message shows as 1.2 GB. Units are decimal.
  set_available_memory(int64_t{1'250'000'000});
  const Read r = read_bytes("P5\n10000 10000\n255\n");
  EXPECT_FALSE(r.image);
  EXPECT_EQ(r.reason,
            "The picture is 10000 x 10000 pixels and needs about 1.3 GB to load and edge-detect; 1.2 GB is "
            "available.");
}

TEST_F(PgmReader, MemoryLimitAllowsExactlyThePicturesThatFit) {
  // The limit is inclusive: 10 pixels need exactly the 130 bytes available and are read, while 11
  // pixels need 143 and are refused.
  set_available_memory(10 * kLoadAndDetectBytesPerPixel);
  EXPECT_TRUE(read_bytes("P2\n5 2\n255\n").image);
  const Read r = read_bytes("P2\n11 1\n255\n");
  EXPECT_FALSE(r.image);
  EXPECT_EQ(r.reason, "The picture is 11 x 1 pixels and needs about 143 bytes to load and edge-detect; 130 bytes is "
                      "available.");
}

// --- Streaming ------------------------------------------------------------

// The parse must not depend on where the reads split the file: every file
// of the other tests, handed over in small pieces, reads as in one piece.
TEST_F(PgmReader, ReadsTheSameWhateverTheBufferSize) {
  // The length 34 of the first entry is 26 header bytes plus the 8 raster bytes; it is needed
  // because the raster starts with a zero byte.
  const std::string files[] = {
      std::string("P5\n# made by hand\n4 2\n255\n\x00\n#\r\xff" "abc", 34),
      "P5\r\n# c\r\n4 2\r\n255\r\nABCDEFGH",
      "P5 4 2 255\n3 1\n255\nxyz",
      "P5\n3 2\n255\nab",
      "P5\n2 1\n255\nABtrailing bytes\n",
      "P2\n3 2\n255\n10 20 # remark\n1 2 3\n4\t5  6\n",
      "P2\n4 1\n65535\n300 -1 256 255\n",
      "P2\n6 1\n255\n+7 -300 12abc abc - +-5\n",
      "P2\r\n2 2\r\n255\r\n1\r\n2 3\r\n\r\n4 5 6 7\r\n8",
      "P2\n2 2\n255\n1 2 3 4 # the line that completes the picture is dropped\n5 6 7 8\n",
      "P2\n2 1\n255\n1 2 3\n#\n",
      "P2\n3 1\n255\n9",
      "P2\n3 1\n255\n4294967301 123456789012345678901234567890 -123456789012345678901234567890",
      "P5\n\n4 2\n255\nABCDEFGH",
      "P5\n# only a comment\n",
  };
  for (const std::string& file : files) {
    const Read whole = read_bytes(file);
    // Pieces of one byte split every token, every CR LF pair and the step from header to raster.
    // The larger sizes move the splits to other places, so a state lost between two reads shows up
    // as a different image or reason.
    for (size_t chunk : {1, 2, 3, 5, 8, 13}) {
      Read r;
      r.image = read_pgm_bytes(file, r.width, r.height, &r.reason, chunk);
      EXPECT_EQ(r.image, whole.image) << file << " in pieces of " << chunk;
      EXPECT_EQ(r.reason, whole.reason) << file << " in pieces of " << chunk;
      EXPECT_EQ(r.width, whole.width);
      EXPECT_EQ(r.height, whole.height);
    }
  }
}

TEST_F(PgmReader, TheLineThatCompletesThePictureIsDroppedWhenItHoldsAHash) {
  // The 4 fills the last pixel, yet the reader can't stop there: it has to reach the end of the
  // line to know whether a '#' follows. Here one does, so filling restarts at the first pixel with
  // 5, and the 9 is extra.
  const Read r = read_bytes("P2\n2 2\n255\n1 2 3 4 # remark\n5 6 7 8 9\n");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, (GreyImage{5, 6, 7, 8}));
}

TEST_F(PgmReader, HeaderLinesAreBounded) {
  // Each case replaces the first characters of the filler with real header text, so the line
  // length stays exact: "P5 " plus 999,997 characters is 1,000,000 and allowed, and one more is
  // refused. The line feed isn't counted.
  const std::string longest(kMaxPgmHeaderLine, 'x');
  const std::string too_long = longest + "x";
  const std::string refused = "The file has a header line longer than 1 MB; it is not a picture.";
  struct Case {
    std::string bytes;
    bool read;
  };
  const Case cases[] = {
      {"P5 " + longest.substr(3) + "\n1 1\n255\nA", true},
      {"P5 " + too_long.substr(3) + "\n1 1\n255\nA", false},
      {"P5\n1 1" + too_long.substr(3) + "\n255\nA", false},
      {"P5\n1 1\n255" + too_long.substr(3) + "\nA", false},
      {"P5\n1 1\n255" + too_long.substr(3), false},  // the file ends in it
      {"P5\n#" + longest.substr(1) + "\n1 1\n255\nA", true},
      {"P5\n#" + too_long.substr(1) + "\n1 1\n255\nA", false},
      {"P2\n1 1\n#" + too_long.substr(1) + "\n255\n7\n", false},
  };
  for (const Case& c : cases) {
    const Read r = read_bytes(c.bytes);
    // Prints just the first 12 bytes, as a failure would otherwise dump a megabyte of filler.
    EXPECT_EQ(r.image.has_value(), c.read) << c.bytes.substr(0, 12);
    if (!c.read) {
      EXPECT_EQ(r.reason, refused);
    }
  }
}

TEST_F(PgmReader, SampleLinesMayBeOfAnyLength) {
  // 400,000 samples on one line of 2 MB; a comment line among the samples
  // is not a header line and is not bounded either.
  constexpr int32_t kWidth = 400'000;
  std::string line;
  GreyImage expected;
  for (int32_t i = 0; i < kWidth; ++i) {
    // Adds 0, 256 or 512 to the wanted value, which leaves the low 8 bits as they are: i = 257
    // writes 1 + 512 = 513 and is expected back as 1.
    line += std::to_string(i % 256 + 256 * (i % 3)) + " ";
    expected.push_back(static_cast<uint8_t>(i % 256));
  }
  // The 1 2 3 must be dropped although the '#' that drops them is followed by twice the header
  // limit of further bytes.
  const std::string comment = "1 2 3 #" + std::string(2 * kMaxPgmHeaderLine, 'c') + "\n";
  const Read r = read_bytes("P2\n" + std::to_string(kWidth) + " 1\n255\n" + comment + line + "\n");
  ASSERT_TRUE(r.image) << r.reason;
  EXPECT_EQ(*r.image, expected);
}

TEST_F(PgmReader, TheLineThatCompletesThePictureMayNotRunOnForever) {
  // After the 7 completes the picture, exactly 1,000,000 more bytes may come before the line feed.
  // In the second file the 8 is one byte too many, and the picture is refused although all its
  // samples were found.
  const std::string rest(kMaxPgmHeaderLine, ' ');
  EXPECT_TRUE(read_bytes("P2\n1 1\n255\n7" + rest + "\n").image);
  const Read r = read_bytes("P2\n1 1\n255\n7" + rest + "89");
  EXPECT_FALSE(r.image);
  EXPECT_EQ(r.reason, "The file's last sample line goes on for more than 1 MB after the picture's last sample.");
}

// --- The loader's reading (load_pgm) ----------------------------------------

struct Loaded {
  std::optional<GreyImage> image;
  int32_t width = -7;
  int32_t height = -7;
  std::string reason;
  PgmForm form;

  // The form is left out because read_pgm reports none. Width and height are compared for refusals
  // too, where both sides must still hold -7.
  bool same_as(const Read& r) const {
    return image == r.image && width == r.width && height == r.height && reason == r.reason;
  }
};

// A chunk of 0 asks for the file reader's own buffer size; other values cut the input into pieces
// of that many bytes.
Loaded load_bytes(const std::string& bytes, size_t chunk = 0) {
  Loaded l;
  l.image = load_pgm_bytes(bytes, l.width, l.height, &l.reason, chunk, &l.form);
  return l;
}

// A picture of every byte value, line feeds and '#' among them, starting
// dark: as a camera's raster is.
std::string raster_of(size_t count) {
  std::string raster(count, '\0');
  // Steps by 7 modulo 251, a prime, so each run of 251 bytes passes once through 0 to 250. Byte 5
  // is 35, a '#', and byte 109 is 763 % 251 = 10, a line feed, so a reader that treats the raster
  // as text goes wrong early.
  for (size_t i = 0; i < count; ++i) raster[i] = static_cast<char>(i * 7 % 251);
  return raster;
}

// Every file of the reader's tests above goes through load_pgm: those in the
// three-line form with at most 8-bit samples read exactly as read_pgm reads
// them; the others are the misreadings load_pgm corrects, each with what it
// gives instead.
TEST_F(PgmReader, LoadReadsEveryFileReadPgmReadsCorrectlyTheSame) {
  // What load_pgm gives where it differs from read_pgm. Width and height are checked just for rows
  // with an image; refused rows carry 0 there.
  struct Changed {
    std::optional<GreyImage> image;
    int32_t width;
    int32_t height;
    std::string reason;
  };
  struct Case {
    std::string bytes;
    std::optional<Changed> changed;  // nothing: exactly as read_pgm
  };
  const std::string longest(kMaxPgmHeaderLine, 'x');
  // In the rows with a Changed, fields are taken in order regardless of lines. "P5 4 2 255" is
  // followed by the 8 raster bytes "3 1\n255\n". "P5\n5\n255\n" gives width 5 and height 255, so
  // 1,275 pixels are missing. "3 2 9 9" gives a maximum of 9, so the samples are 9 and the 255 of
  // the next line.
  std::vector<Case> cases = {
      {std::string("P5\n# made by hand\n4 2\n255\n\x00\n#\r\xff" "abc", 34), {}},
      {"P5\r\n# c\r\n4 2\r\n255\r\nABCDEFGH", {}},
      {"P5\n2 1\n# remark\n255\nAB", {}},
      {"P5\n2 1\n255\nABtrailing bytes\n", {}},
      {"P5\r\n# c\r\n3 1\r\n255\r\n\r\n\x1a", {}},
      {"P2\n3 2\n255\n10 20 # remark\n1 2 3\n4\t5  6\n", {}},
      {"P2\r\n2 2\r\n255\r\n1\r\n2 3\r\n\r\n4 5 6 7\r\n8", {}},
      {"P2\n3 1\n255\n9", {}},
      {"P2\n2 2\n255\n1 2 3 4 # the line that completes the picture is dropped\n5 6 7 8\n", {}},
      {"P2\n2 1\n255\n1 2 3\n#\n", {}},
      {"P2\n3 1\n255\n4294967301 123456789012345678901234567890 -123456789012345678901234567890", {}},
      {"P2\n6 1\n255\n+7 -300 12abc abc - +-5\n", {}},
      {"P2\n3 2\n255\n", {}},
      {"P2\n+3 2px\n255\n", {}},
      {"P2\n03 002\n255\n", {}},
      {"", {}},
      {"P5", {}},
      {"P5\n", {}},
      {"P5\n# only a comment\n", {}},
      {"# comment\n#another\n", {}},
      {"P5\n0 5\n255\n", {}},
      {"P5\n5 0\n255\n", {}},
      {"P5\n-3 5\n255\n", {}},
      {"P5\nx y\n255\n", {}},
      {"P5\n-99999999999999999999 5\n255\n", {}},
      {"P5\n50000 50000\n255\n", {}},
      {"P5\n99999999999999999999 99999999999999999999\n255\n", {}},
      {"P5\n1 1\n255" + longest.substr(3) + "x\nA", {}},
      {"P5\n#" + longest.substr(1) + "\n1 1\n255\nA", {}},
      {"P2\n1 1\n#" + longest + "\n255\n7\n", {}},
      {"P2\n1 1\n255\n7" + std::string(kMaxPgmHeaderLine, ' ') + "89", {}},
      // The whole header on the magic line: read as written.
      {"P5 4 2 255\n3 1\n255\nxyz", Changed{bytes_of("3 1\n255\n"), 4, 2, ""}},
      {"P5 " + longest.substr(3) + "\n1 1\n255\nA",
       Changed{{}, 0, 0, "The picture's width and height must be greater than 0."}},
      // A blank line is no field: the size follows it.
      {"P5\n\n4 2\n255\nABCDEFGH", Changed{bytes_of("ABCDEFGH"), 4, 2, ""}},
      {"P5\n5\n255\n", Changed{{}, 0, 0, "The picture ends 1,275 pixels early: the header promises 5 x 255."}},
      // The maximum value on the size line.
      {"P2\n\t3\t\t2 9 9\n255\n", Changed{GreyImage{9, 255, 0, 0, 0, 0}, 3, 2, ""}},
      // No magic line: the first field is taken as the magic.
      {"\n2 1\n255\n65 66\n", Changed{[] {
                                         // The fields read as magic "2", width 1, height 255 and
                                         // maximum 65, which leaves 66 as the one sample of a
                                         // 255-pixel picture. The maximum is not above 255, so 66
                                         // is neither scaled nor refused.
                                         GreyImage g(255, 0);
                                         g[0] = 66;
                                         return g;
                                       }(),
                                       1, 255, ""}},
      // A raw raster cut short.
      {"P5\n3 2\n255\nab", Changed{{}, 0, 0, "The picture ends 4 pixels early: the header promises 3 x 2."}},
      {"P5\n2 2\n", Changed{{}, 0, 0, "The picture ends 4 pixels early: the header promises 2 x 2."}},
      // 16-bit samples.
      {"P2\n4 1\n65535\n300 -1 256 255\n",
       Changed{{}, 0, 0, "The picture holds a sample outside 0 to 65535, its maximum value."}},
  };
  for (const char* token : {"7", "+7", "-300", "4294967301", "123456789012345678901234567890", "12abc", "abc", "-",
                            "+-5", "3-4"}) {
    cases.push_back({std::string("P2\n1 1\n255\n") + token + "\n", {}});
  }
  // The empty magic of the read_pgm test is missing here on purpose of the format: a blank line is
  // no field, so that file is among the changed rows above.
  for (const char* magic : {"P2", "p5", "P5x", "hello"}) {
    cases.push_back({std::string(magic) + "\n2 1\n255\n65 66\n", {}});
  }
  for (const Case& c : cases) {
    const std::string shown = c.bytes.substr(0, 40);
    const Read before = read_bytes(c.bytes);
    const Loaded now = load_bytes(c.bytes);
    if (!c.changed) {
      EXPECT_TRUE(now.same_as(before)) << shown << ": " << now.reason;
      continue;
    }
    // Makes sure a changed row really differs from read_pgm, so that the list can't keep rows that
    // have become the same.
    EXPECT_FALSE(now.same_as(before)) << shown;
    EXPECT_EQ(now.image, c.changed->image) << shown << ": " << now.reason;
    EXPECT_EQ(now.reason, c.changed->reason) << shown;
    if (now.image) {
      EXPECT_EQ(now.width, c.changed->width) << shown;
      EXPECT_EQ(now.height, c.changed->height) << shown;
    } else {
      EXPECT_EQ(now.width, -7);
    }
  }
}

// A picture whose header stands on one line, or has the maximum value on
// the size line, reads as the same picture with the three-line header does;
// the line-by-line reading refuses the first and shifts the second.
TEST_F(PgmReader, LoadReadsHeadersWrittenOnFewerLines) {
  // The reference picture; every other header below must give these same 150,528 pixels.
  const std::string raster = raster_of(448 * 336);
  const Loaded three = load_bytes("P5\n448 336\n255\n" + raster);
  ASSERT_TRUE(three.image) << three.reason;
  EXPECT_TRUE(three.form.three_lines);
  EXPECT_EQ(*three.image, bytes_of(raster));

  const std::string one_line = "P5 448 336 255\n" + raster;
  // Line by line, the raster stands where the size should. Its lines each hold a '#' and are
  // skipped, up to the piece after the last line feed at byte 150,458. That piece starts with byte
  // 17, which is no number, so the width is 0.
  EXPECT_EQ(read_bytes(one_line).reason, "The picture's width and height must be greater than 0.");
  const std::string two_lines = "P5\n448 336 255\n" + raster;
  // The size line is understood here, its 255 being ignored, but raster bytes are then used up as
  // the maximum-value line, so the pixels differ.
  EXPECT_NE(read_bytes(two_lines).image, three.image);
  const std::string headers[] = {
      "P5 448 336 255\n",
      "P5\n448 336 255\n",
      "P5\n448\n336\n255\n",
      "P5 448 336\n255\n",
      "P5\t448\r\n# made by a scanner\n336 255 ",
      "P5 # made by a scanner\n448 336\n255\n",
      "P5\n448 336 # the size\n255\n",
      "P5\n448 336\n255 ",  // any one whitespace byte ends the maximum value
  };
  for (const std::string& header : headers) {
    for (size_t chunk : {0, 1, 7}) {
      const Loaded r = load_bytes(header + raster, chunk);
      ASSERT_TRUE(r.image) << header << ": " << r.reason;
      // Shows that the header was read field by field and didn't pass as the three-line form.
      EXPECT_FALSE(r.form.three_lines) << header;
      EXPECT_EQ(r.width, 448);
      EXPECT_EQ(r.height, 336);
      EXPECT_EQ(r.image, three.image) << header << " in pieces of " << chunk;
    }
  }
  // Exactly one byte follows the maximum value: a carriage return before the
  // line feed leaves the line feed as the raster's first byte.
  const Loaded crlf = load_bytes("P5 4 1 255\r\nABCD");
  // The four pixels are the line feed, A, B and C, and the D lies past the raster. In the
  // three-line form the maximum's line runs to its line feed, so there a carriage return before it
  // does no harm.
  ASSERT_TRUE(crlf.image) << crlf.reason;
  EXPECT_EQ(*crlf.image, bytes_of("\nABC"));

  // Plain files the same way; a sample line with a '#' still loses its
  // samples.
  const std::pair<std::string, GreyImage> plain[] = {
      {"P2 3 1 255\n1 2 3\n", {1, 2, 3}},
      {"P2\n3 1 255 1 2 3\n", {1, 2, 3}},
      {"P2 3 1 255 1 2 # remark\n4 5 6\n", {4, 5, 6}},
      {"P2\n3\n1\n255\n300 -1 7\n", {44, 255, 7}},
  };
  // What follows the maximum value on its own line is already a sample line, so "1 2 # remark"
  // loses both samples and 4 5 6 fill the picture. With a maximum of 255, 300 and -1 still keep
  // their low 8 bits, 44 and 255.
  for (const auto& [bytes, expected] : plain) {
    const Loaded r = load_bytes(bytes, 3);
    ASSERT_TRUE(r.image) << bytes << ": " << r.reason;
    EXPECT_EQ(*r.image, expected) << bytes;
  }
}

TEST_F(PgmReader, LoadScalesSixteenBitSamples) {
  // Writes each sample as two bytes, the high one first: 129 becomes 0x00 0x81.
  auto wide = [](std::initializer_list<uint16_t> samples) {
    std::string bytes;
    for (uint16_t v : samples) {
      bytes += static_cast<char>(v >> 8);
      bytes += static_cast<char>(v & 0xFF);
    }
    return bytes;
  };
  struct Case {
    std::string bytes;
    GreyImage expected;
  };
  // The result is sample * 255 / maximum, rounded. With 65535 that divides by 257, so 129 gives
  // 0.502 and becomes 1, and 32768 gives 127.502 and becomes 128. With 1000, 500 gives exactly
  // 127.5 and goes up to 128. In the last row 1001 exceeds the maximum but is dropped with its
  // line, so it refuses nothing.
  const Case cases[] = {
      {"P5\n4 1\n65535\n" + wide({0, 129, 32768, 65535}), {0, 1, 128, 255}},
      {"P5 4 1 65535\n" + wide({0, 129, 32768, 65535}), {0, 1, 128, 255}},
      {"P5\n3 1\n1000\n" + wide({2, 500, 1000}), {1, 128, 255}},
      {"P5\n2 1\n256\n" + wide({1, 255}) + "trailing", {1, 254}},
      {"P2\n3 1\n1000\n0 500 1000\n", {0, 128, 255}},
      {"P2\n4 1\n65535\n300 129 -0 65535\n", {1, 1, 0, 255}},
      {"P2 2 1 1000\n1001 # this line is dropped\n4 1000\n", {1, 255}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {0, 1, 3}) {
      const Loaded r = load_bytes(c.bytes, chunk);
      ASSERT_TRUE(r.image) << c.bytes.substr(0, 12) << ": " << r.reason;
      EXPECT_EQ(*r.image, c.expected) << c.bytes.substr(0, 12) << " in pieces of " << chunk;
      EXPECT_GT(r.form.maxval, 255u);
    }
  }

  // Out-of-range samples are refused here, where an 8-bit file would keep their low bits. In the
  // fourth row 5 of 8 raster bytes are present: half a sample doesn't count, so 2 pixels are
  // missing.
  const std::pair<std::string, std::string> refused[] = {
      {"P5\n2 1\n1000\n" + wide({1001, 0}), "The picture holds a sample outside 0 to 1000, its maximum value."},
      {"P2\n2 1\n1000\n1 -1\n", "The picture holds a sample outside 0 to 1000, its maximum value."},
      {"P2\n2 1\n1000\n1 99999999999\n", "The picture holds a sample outside 0 to 1000, its maximum value."},
      {"P5\n2 2\n65535\n" + wide({1, 2}) + "x", "The picture ends 2 pixels early: the header promises 2 x 2."},
      {"P5\n2 2\n65536\n", "The picture's maximum value must be between 1 and 65535."},
      {"P5 2 2 0\nABCD", "The picture's maximum value must be between 1 and 65535."},
  };
  for (const auto& [bytes, reason] : refused) {
    const Loaded r = load_bytes(bytes);
    EXPECT_FALSE(r.image) << bytes.substr(0, 12);
    EXPECT_EQ(r.reason, reason) << bytes.substr(0, 12);
  }
}

TEST_F(PgmReader, LoadRefusesARawRasterCutShortAndSaysHowMuchIsMissing) {
  const std::string raster = raster_of(448 * 336 - 1234);
  // Both header forms are tried, since each has to lead to the same check of the raster's length.
  for (const std::string header : {"P5\n448 336\n255\n", "P5 448 336 255\n"}) {
    const Loaded r = load_bytes(header + raster);
    EXPECT_FALSE(r.image);
    EXPECT_EQ(r.reason, "The picture ends 1,234 pixels early: the header promises 448 x 336.");
  }
  EXPECT_EQ(load_bytes("P5\n3 1\n255\nab").reason, "The picture ends 1 pixel early: the header promises 3 x 1.");
  // A plain file with too few samples is still read, its last pixels black.
  const Loaded plain = load_bytes("P2\n3 1\n255\n9");
  ASSERT_TRUE(plain.image);
  EXPECT_EQ(*plain.image, (GreyImage{9, 0, 0}));
}

// --- Reading from files -------------------------------------------------

using PgmFile = TempDir;

TEST_F(PgmFile, ReadsTheFileInBinary) {
  // The raster is a carriage return, a line feed and 0x1A, bytes that a text-mode read may
  // translate or take as the end of the file on some platforms.
  const std::string bytes = std::string("P5\r\n# c\r\n3 1\r\n255\r\n") + "\r\n\x1a";
  write_file("crlf.pgm", bytes);
  int32_t w = 0, h = 0;
  std::string reason;
  const auto image = read_pgm(path("crlf.pgm"), w, h, &reason);
  ASSERT_TRUE(image) << reason;
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(*image, bytes_of("\r\n\x1a"));
}

TEST_F(PgmFile, MissingOrUnreadableFilesFail) {
  // The size starts at 5 x 6 and is checked after all three failures, so none of them may have
  // written to it.
  int32_t w = 5, h = 6;
  std::string reason;
  EXPECT_FALSE(read_pgm(path("absent.pgm"), w, h, &reason));
  EXPECT_EQ(reason, "The file cannot be opened.");
  // A directory can be opened for reading on POSIX systems, but reading from it fails, hence the
  // other sentence.
  EXPECT_FALSE(read_pgm(dir_.string(), w, h, &reason));
  EXPECT_EQ(reason, "The file cannot be read.");
  EXPECT_FALSE(read_pgm(path("absent.pgm"), w, h));  // no reason wanted
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 6);
}

// A FIFO that a thread feeds with head and then fill, over and over, until
// the reader closes it.
class EndlessFifo {
 public:
  EndlessFifo(std::string path, std::string head, std::string fill) : path_(std::move(path)) {
    // Once the reader closes the pipe, the next write raises SIGPIPE, which would end the whole
    // test process. Ignored, it makes write return -1, and that ends the writer's loop. The
    // setting stays in force for the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    while (fill.size() < 65536) fill += fill;  // few, large writes
    // Opening a FIFO for writing blocks until someone opens it for reading, so it happens on a
    // thread and the constructor can return. The thread uses path_ through this, so the object
    // must stay where it was built. fill must not be empty, as doubling it would never reach 65536
    // bytes.
    writer_ = std::thread([this, head = std::move(head), fill = std::move(fill)] {
      const int fd = ::open(path_.c_str(), O_WRONLY);
      if (fd < 0) return;
      bool open = ::write(fd, head.data(), head.size()) > 0;
      while (open) open = ::write(fd, fill.data(), fill.size()) > 0;
      ::close(fd);
    });
  }
  ~EndlessFifo() {
    // Opening the read end once more releases a writer still waiting to open.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    // With this read end closed again, a writer that was just released fails on its next write and
    // leaves its loop, so the join below can finish.
    if (fd >= 0) ::close(fd);
    writer_.join();
  }

 private:
  std::string path_;
  std::thread writer_;
};

// The peak of the whole process since it started, not of one read; it never goes down, so earlier
// tests count too. Linux reports ru_maxrss in units of 1024 bytes.
int64_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_maxrss} * 1024;
}

// Whatever follows the picture in the file, the reader takes only what the
// picture needs: its memory stays that of the picture, and it returns.
TEST_F(PgmFile, ReadsOnlyWhatThePictureNeeds) {
  constexpr int64_t kJunk = int64_t{3} << 30;  // a sparse tail of zero bytes, no line feed in it
  const std::string long_refusal = "The file has a header line longer than 1 MB; it is not a picture.";
  struct Case {
    const char* name;
    std::string head;       // the file's first bytes
    int source;             // 0: the bytes alone, 1: then 3 GB of zeros, 2: a FIFO repeating fill
    std::string fill;
    std::optional<GreyImage> image;
    std::string reason;
  };
  const Case cases[] = {
      {"raw picture, then junk", "P5\n1 1\n255\nA", 1, "", GreyImage{'A'}, ""},
      {"plain picture, then junk", "P2\n1 1\n255\n7\n", 1, "", GreyImage{7}, ""},
      {"raw picture from an endless pipe", "P5\n2 1\n255\nAB", 2, "junk\n", bytes_of("AB"), ""},
      {"plain picture from an endless pipe", "P2\n2 1\n255\n1 2\n", 2, "3 4 5\n", GreyImage{1, 2}, ""},
      {"endless magic line", "P5", 1, "", std::nullopt, long_refusal},
      {"endless comment in a pipe", "P5\n# ", 2, "xxxxxxxx", std::nullopt, long_refusal},
      {"endless maximum-value line", "P5\n1 1\n", 2, "255", std::nullopt, long_refusal},
      {"truncated raster", "P5\n3 2\n255\nab", 0, "", GreyImage{'a', 'b', 0, 0, 0, 0}, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string file = path("case" + std::to_string(index++) + ".pgm");
    // Lives for one round of the loop: it is destroyed after read_pgm has returned, which joins
    // the writer before the next case. It is built in place by emplace because its thread holds a
    // pointer to it.
    std::optional<EndlessFifo> fifo;
    if (c.source == 2) {
      fifo.emplace(file, c.head, c.fill);
    } else {
      // The temporary stream is flushed and closed at the end of this statement, so the file has
      // its full head before resize_file extends it with zeros.
      std::ofstream(file, std::ios::binary) << c.head;
      if (c.source == 1) fs::resize_file(file, c.head.size() + kJunk);
    }
    Read r;
    r.image = read_pgm(file, r.width, r.height, &r.reason);
    EXPECT_EQ(r.image, c.image) << c.name << ": " << r.reason;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // 256 MiB is far below the 3 GiB tail, so reading a file whole would break this bound.
  EXPECT_LT(peak_rss_bytes(), int64_t{256} << 20);
}

TEST_F(PgmFile, EndlessDeviceIsRefused) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  int32_t w = 0, h = 0;
  std::string reason;
  // The device delivers zero bytes without end and no line feed, so only the bound on the magic
  // line makes the call return.
  EXPECT_FALSE(read_pgm("/dev/zero", w, h, &reason));
  EXPECT_EQ(reason, "The file has a header line longer than 1 MB; it is not a picture.");
}

// --- BMP ------------------------------------------------------------------

TEST(BmpStride, RoundsThreeBytesAPixelUpToFour) {
  const std::pair<int32_t, int64_t> cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {0, 0}};
  for (const auto& [width, stride] : cases) {
    EXPECT_EQ(bmp_stride(width), stride) << width;
    if (width > 0) {
      // The padding equals width % 4, because 3 * width + width is a multiple of 4: a width of 5
      // gives 15 + 1 = 16.
      EXPECT_EQ(bmp_stride(width), 3 * width + width % 4) << width;
    }
  }
}

TEST(BmpRows, BlueGreenRedTopRowFirstWithZeroPadding) {
  // Each word holds red, green and blue from high to low, so 0x00112233 is written as 33 22 11.
  // Two pixels take 6 bytes and get 2 of padding.
  const DisplayBuffer picture = {0x00112233, 0x00445566, 0x00778899, 0x00AABBCC};
  const std::vector<uint8_t> expected = {
      0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0, 0,  //
      0x99, 0x88, 0x77, 0xCC, 0xBB, 0xAA, 0, 0,
  };
  EXPECT_EQ(bmp_rows(picture, 2, 2), expected);
}

TEST(BmpRows, IgnoresTheTopByteAndBlackensMissingWords) {
  const DisplayBuffer picture = {0xFF010203};
  // The buffer has one word for a picture of two rows: the first row is 3 2 1 plus a padding byte,
  // the second is all black.
  EXPECT_EQ(bmp_rows(picture, 1, 2), (std::vector<uint8_t>{3, 2, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(bmp_rows(picture, 0, 2).empty());
}

using BmpFile = TempDir;

TEST_F(BmpFile, TwoByTwoPictureIsA70ByteFile) {
  const DisplayBuffer picture = {0x00112233, 0x00445566, 0x00778899, 0x00AABBCC};
  write_file("out.bmp", std::string(1000, 'x'));  // replaced, not appended to
  ASSERT_TRUE(write_bmp(path("out.bmp"), picture, 2, 2));
  const std::string file = file_bytes("out.bmp");
  // All fields are little-endian. The file size 70 is 54 header bytes plus two rows of 8, and the
  // height is stored as -2 (FE FF FF FF), since a negative height marks a BMP whose top row comes
  // first.
  const std::vector<uint8_t> header = {
      'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                //
      40, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 24, 0,  //
      0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  };
  ASSERT_EQ(file.size(), 70u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 54), header);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()), bmp_rows(picture, 2, 2));
  EXPECT_EQ(static_cast<uint8_t>(file[54]), 0x33);  // blue of the top-left pixel
}

TEST_F(BmpFile, ReportsFilesThatCannotBeWritten) {
  const DisplayBuffer picture(4, 0x00FFFFFF);
  EXPECT_FALSE(write_bmp(path("no/such/folder/out.bmp"), picture, 2, 2));
  EXPECT_FALSE(write_bmp(dir_.string(), picture, 2, 2));
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(write_bmp("/dev/full", picture, 2, 2));  // fails when the data is flushed
  }
  // A picture without pixels is reported as a failure, although bmp_rows accepts the same size and
  // just returns no rows.
  EXPECT_FALSE(write_bmp(path("empty.bmp"), picture, 0, 2));
}

// --- File names -----------------------------------------------------------

TEST(FileNameOf, LastComponentWithEitherSeparator) {
  // Both kinds of slash separate on every platform, even mixed in one path. Trailing ones are
  // removed first, so "dir//\\" gives "dir", while "/" has nothing left and gives an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"pictures/left.pgm", "left.pgm"},
      {"left.pgm", "left.pgm"},
      {"/home/user/pictures/", "pictures"},
      {"C:\\scans\\test.pgm", "test.pgm"},
      {"C:\\scans\\", "scans"},
      {"a\\b/c.pgm", "c.pgm"},
      {"dir//\\", "dir"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of(path), name) << path;
}

}  // namespace
}  // namespace korvane
