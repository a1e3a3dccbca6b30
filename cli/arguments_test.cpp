/*
 * Checks the pieces of the command line that can be called without running the program: the
 * readers of whole and decimal numbers, the check for outputs that clash, and the guards around
 * writing the report and flushing standard output. The number tests are tables of texts with the
 * expected reading, and they pin the wording of the refusals too. The clash tests build a fresh
 * folder of real files, links and a subfolder for each test, because the check has to see through
 * different names of one file. The last two tests provoke failures with throwing callbacks and a
 * device that refuses data.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/output.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// An empty value means that the text must be refused, so that 0 stays apart from a refusal.
struct WholeCase {
  std::string text;
  uint64_t max;
  std::optional<uint64_t> value;
};

class WholeNumbers : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeNumbers, AreDigitsOnlyWithinTheRange) {
  EXPECT_EQ(read_whole_number(GetParam().text, GetParam().max), GetParam().value) << '"' << GetParam().text << '"';
}

// The limit itself passes and one more is refused, as 256 and 257 show for a maximum of 256. The
// 23-digit text does not fit in 64 bits, so it must be refused and not wrap into the range.
// Leading zeros do not switch to octal: "0012" is 12.
INSTANTIATE_TEST_SUITE_P(
    Options, WholeNumbers,
    ::testing::Values(WholeCase{"500", 2147483647, 500}, WholeCase{"0", 2147483647, 0},
                      WholeCase{"0012", 2147483647, 12}, WholeCase{"2147483647", 2147483647, 2147483647},
                      WholeCase{"2147483648", 2147483647, std::nullopt},
                      WholeCase{"99999999999999999999999", 2147483647, std::nullopt},
                      WholeCase{"4294967295", 4294967295, 4294967295}, WholeCase{"256", 256, 256},
                      WholeCase{"257", 256, std::nullopt}, WholeCase{"1e3", 2147483647, std::nullopt},
                      WholeCase{" 12", 2147483647, std::nullopt}, WholeCase{"12 ", 2147483647, std::nullopt},
                      WholeCase{"+5", 2147483647, std::nullopt}, WholeCase{"-1", 256, std::nullopt},
                      WholeCase{"2.5", 2147483647, std::nullopt}, WholeCase{"", 2147483647, std::nullopt},
                      WholeCase{"0x10", 2147483647, std::nullopt}));

TEST(WholeNumbers, RefusalNamesTheOptionAndTheRange) {
  EXPECT_EQ(whole_number_refusal("--threads", "-1", 256),
            "--threads: \"-1\" is not a whole number from 0 to 256 (digits only).");
}

TEST(DecimalNumbers, AreWhatTheSigmaFieldReadsAndNothingMore) {
  // Only the form is judged here: "1e400" passes although no double can hold it.
  for (const char* good :
       {"1.5", "1,5", ",5", "2", "0", "+3", "-1.5", ".5", "2.", "1e1", "2.5E-1", "1e400", "007.25e+02"}) {
    EXPECT_TRUE(is_decimal_number(good)) << good;
  }
  // The texts nan, inf and 0x1p3 are ones that strtod would accept, so the check has to be
  // stricter than that function.
  for (const char* bad : {"", "x", ".", "-", "1.5abc", " 1.5", "1.5 ", "1,5.2", "1,,5", "1e", "1e+", "e5", "nan", "inf",
                          "1.5.2", "--1", "0x1p3"}) {
    EXPECT_FALSE(is_decimal_number(bad)) << bad;
  }
  EXPECT_EQ(decimal_number_refusal("--test-sigma", "1.5.2"),
            "--test-sigma: \"1.5.2\" is not a decimal number; give a sigma greater than 0, such as 1.5.");
}

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array.
    char pattern[] = "/tmp/korvane-outputs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/in.pgm") << "P5\n1 1\n255\n";
    std::ofstream(dir_ + "/test.pgm") << "P5\n1 1\n255\n";
    std::ofstream(dir_ + "/old.bmp") << "BM";
    fs::create_symlink(dir_ + "/in.pgm", dir_ + "/link.bmp");
    fs::create_hard_link(dir_ + "/in.pgm", dir_ + "/hard.bmp");
    // The target new.json is never created, so this link can be matched only by where it points.
    fs::create_symlink(dir_ + "/new.json", dir_ + "/dangling.json");
    fs::create_directory(dir_ + "/sub");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::optional<std::string> clash(const std::vector<NamedPath>& outputs) const {
    return output_clash({{"--template", dir_ + "/in.pgm"}, {"--test", dir_ + "/test.pgm"}}, outputs);
  }
  std::string dir_;
};

TEST_F(Outputs, ThatWouldOverwriteAnInputAreRefused) {
  for (const std::string& out : {dir_ + "/in.pgm", dir_ + "/link.bmp", dir_ + "/hard.bmp", dir_ + "/sub/../in.pgm"}) {
    EXPECT_EQ(clash({{"--save-test", dir_ + "/t.bmp"}, {"--json", out}}),
              "--json: \"" + out + "\" is the same file as the --template picture \"" + dir_ +
                  "/in.pgm\"; writing it would destroy the picture. Choose another file.")
        << out;
  }
}

TEST_F(Outputs, ThatShareAFileAreRefused) {
  struct Case {
    std::string first, second;
  };
  // Apart from old.bmp none of these targets exists, and for the last pair even the folder is
  // missing, so the paths have to be compared without opening a file.
  for (const Case& c : {Case{dir_ + "/a.bmp", dir_ + "/a.bmp"}, Case{dir_ + "/a.bmp", dir_ + "/sub/../a.bmp"},
                        Case{dir_ + "/old.bmp", dir_ + "/./old.bmp"}, Case{dir_ + "/new.json", dir_ + "/dangling.json"},
                        Case{dir_ + "/nodir/x.bmp", dir_ + "/nodir//x.bmp"}}) {
    EXPECT_EQ(clash({{"--save-template", c.first}, {"--save-features", dir_ + "/f.bmp"}, {"--json", c.second}}),
              "--json: \"" + c.second + "\" is the same file as --save-template \"" + c.first +
                  "\"; only the last written would be kept. Give each output a file of its own.")
        << c.first << " " << c.second;
  }
}

TEST_F(Outputs, ThatAreSeparateOrNoRegularFilePass) {
  EXPECT_EQ(clash({}), std::nullopt);
  EXPECT_EQ(clash({{"--save-template", dir_ + "/t.bmp"},
                   {"--save-test", dir_ + "/old.bmp"},
                   {"--save-features", dir_ + "/sub/f.bmp"},
                   {"--json", dir_ + "/r.json"}}),
            std::nullopt);
  // Writing /dev/null twice destroys nothing.
  EXPECT_EQ(clash({{"--save-template", "/dev/null"}, {"--json", "/dev/null"}}), std::nullopt);
  // The same input twice is no output.
  EXPECT_EQ(output_clash({{"--template", dir_ + "/in.pgm"}, {"--test", dir_ + "/in.pgm"}}, {{"--json", dir_ + "/r"}}),
            std::nullopt);
}

TEST_F(Outputs, RelativePathsMeetAbsoluteOnes) {
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. It is put back before the assertions, because
  // a failed ASSERT_TRUE leaves the test at once.
  fs::current_path(dir_);
  const std::optional<std::string> refusal = clash({{"--save-test", "sub/../in.pgm"}});
  fs::current_path(before);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->rfind("--save-test: \"sub/../in.pgm\" is the same file as the --template picture", 0), 0u);
}

TEST(ReportMemory, AShortageIsReportedAndFails) {
  std::ostringstream err;
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  EXPECT_FALSE(write_report_within_memory([]() -> bool { throw std::bad_alloc(); }, err));
  EXPECT_EQ(err.str(), "There is not enough memory to write the report.\n");
  err.str("");
  EXPECT_FALSE(write_report_within_memory([]() -> bool { throw std::length_error("json"); }, err));
  EXPECT_EQ(err.str(), "There is not enough memory to write the report.\n");
  err.str("");
  EXPECT_TRUE(write_report_within_memory([] { return true; }, err));
  EXPECT_FALSE(write_report_within_memory([] { return false; }, err));  // the writer's own message
  EXPECT_EQ(err.str(), "");
}

TEST(StandardOutput, AStreamThatLostItsTextIsNotFlushed) {
  std::ostringstream good;
  good << "Seed 1";
  EXPECT_TRUE(flushed(good));
  // Opening /dev/full works but writing to it fails. A short text stays in the stream's buffer, so
  // the loss shows only when it is flushed.
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  full << "Seed 1; 80 template and 80 test points mapped.\n";
  EXPECT_FALSE(flushed(full));
}

}  // namespace
}  // namespace korvane
