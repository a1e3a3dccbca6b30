/*
 * Checks the memory figures and the refusal messages, mostly with tables of inputs passed to
 * functions that do not depend on the machine. The tests that call available_memory() either fix
 * its answer through set_available_memory() or accept a range. That override is shared by the
 * whole process, so each test that sets it puts it back to 0 before it ends. The address-space
 * limit is tried in a child process, which reports its result through the exit code.
 */
#include "core/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(AvailableMemory, MemAvailableLineOfMeminfo) {
  struct Case {
    const char* text;
    std::optional<int64_t> bytes;
  };
  // The rows cover a last line without a newline, a real zero as opposed to a missing figure, a
  // missing number, a wrong unit, a key that does not start its line, and a number that saturates.
  const Case cases[] = {
      {"MemTotal:       24680644 kB\nMemFree:        21000000 kB\nMemAvailable:   22521484 kB\nBuffers: 1 kB\n",
       int64_t{22521484} * 1024},
      {"MemAvailable: 0 kB", 0},
      {"MemTotal:       24680644 kB\nMemFree:        21000000 kB\n", std::nullopt},  // kernels before 3.14
      {"MemAvailable:   kB\n", std::nullopt},
      {"MemAvailable:   12 MB\n", std::nullopt},
      {"XMemAvailable:   12 kB\n", std::nullopt},
      {"MemAvailable:   99999999999999999999999 kB\n", kMax},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mem_available_from_meminfo(c.text), c.bytes) << c.text;
}

TEST(AvailableMemory, TheSmallerOfMemAvailableAndTheRoomUnderTheAddressLimit) {
  struct Case {
    std::optional<int64_t> mem_available;
    std::optional<int64_t> address_limit;
    int64_t address_used;
    int64_t expected;
  };
  const int64_t fallback = 8'000'000'000;
  // The third row leaves 3'000'000'000 - 1'000'000'000 = 2'000'000'000 under the limit, less than
  // MemAvailable; in the fourth the room is 8'000'000'000, so MemAvailable decides.
  const Case cases[] = {
      {5'000'000'000, std::nullopt, 0, 5'000'000'000},
      {std::nullopt, std::nullopt, 0, fallback},
      {5'000'000'000, 3'000'000'000, 1'000'000'000, 2'000'000'000},
      {5'000'000'000, 9'000'000'000, 1'000'000'000, 5'000'000'000},
      {std::nullopt, 3'000'000'000, 500'000'000, 2'500'000'000},
      {5'000'000'000, 1'000'000'000, 2'000'000'000, 0},  // already past the limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combine_available_memory(c.mem_available, c.address_limit, c.address_used, fallback), c.expected);
  }
}

TEST(AvailableMemory, AFixedFigureReplacesTheMeasuredOne) {
  set_available_memory(12345);
  EXPECT_EQ(available_memory(), 12345);
  set_available_memory(0);
  EXPECT_GT(available_memory(), 0);
  // 12345 is not a multiple of 1024, so a figure taken from MemAvailable cannot equal it by
  // chance.
  EXPECT_NE(available_memory(), 12345);
}

// Sets an address-space limit 256 MB above what the process already uses
// and exits 0 when available_memory() reports at most those 256 MB.
[[noreturn]] void check_under_address_limit() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  // Each failure has its own exit code: 2 for an unreadable statm, 3 for a refused limit, 1 for a
  // wrong figure. _exit() ends the child without running the exit handlers.
  if (!(statm >> pages)) _exit(2);
  constexpr int64_t kRoom = int64_t{256} << 20;
  const int64_t limit = pages * sysconf(_SC_PAGE_SIZE) + kRoom;
  // The hard limit is lowered too, which an unprivileged process cannot undo.
  const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
  // Needs the override to be 0, since a fixed figure would be returned before the limit is looked
  // at.
  const int64_t available = available_memory();
  _exit(available > 0 && available <= kRoom ? 0 : 1);
}

TEST(AvailableMemory, AnAddressSpaceLimitIsHonoured) {
  // In a child, so that the limit does not reach the other tests.
  EXPECT_EXIT(check_under_address_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryText, DecimalUnitsTruncated) {
  // The pairs sit on both sides of each unit change; 999'999 stays at 999.9 KB because rounding up
  // would give 1000.0 KB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},           {999, "999 bytes"},         {1000, "1.0 KB"},
      {999'999, "999.9 KB"},    {1'000'000, "1.0 MB"},      {999'999'999, "999.9 MB"},
      {1'000'000'000, "1.0 GB"}, {1'299'999'999, "1.2 GB"}, {5'900'000'000, "5.9 GB"},
      {123'456'000'000, "123.4 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(memory_text(bytes), text) << bytes;
}

TEST(BytesForPixels, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(bytes_for_pixels(100'000'000, 59), 5'900'000'000);
  // kMax / 2 is greater than kMax / 3, the largest count that can be tripled without overflow.
  EXPECT_EQ(bytes_for_pixels(kMax / 2, 3), kMax);
  EXPECT_EQ(bytes_for_pixels(0, 32), 0);
  EXPECT_EQ(bytes_for_pixels(-5, 32), 0);
}

TEST(PictureMemoryShortage, RefusesWhatDoesNotFitWithTheSizesInTheMessage) {
  struct Case {
    int32_t width, height;
    int64_t bytes_per_pixel;
    int64_t available;
    std::optional<std::string> message;
  };
  // 100 * 100 * 32 is 320'000, so the second and third rows differ by one byte of available memory
  // and fall on either side of the check. The last row has more pixels than int32_t can hold.
  const Case cases[] = {
      {10000, 10000, 59, 1'200'000'000,
       "The picture is 10000 x 10000 pixels and needs about 5.9 GB to load and edge-detect; 1.2 GB is "
       "available."},
      {100, 100, 32, 320'000, std::nullopt},  // exactly fits
      {100, 100, 32, 319'999,
       "The picture is 100 x 100 pixels and needs about 320.0 KB to load and edge-detect; 319.9 KB is "
       "available."},
      {65535, 65535, 70, kMax, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picture_memory_shortage(c.width, c.height, c.bytes_per_pixel, "to load and edge-detect", c.available),
              c.message);
  }
}

TEST(PictureMemoryShortage, ChecksAgainstTheAvailableMemory) {
  set_available_memory(1000);
  // 10 * 10 * 10 needs exactly the 1000 bytes set above; one more row of pixels needs 1100 and is
  // refused.
  EXPECT_FALSE(picture_memory_shortage(10, 10, 10, "to map"));
  EXPECT_EQ(picture_memory_shortage(10, 11, 10, "to map"),
            "The picture is 10 x 11 pixels and needs about 1.1 KB to map; 1.0 KB is available.");
  set_available_memory(0);
}

}  // namespace
}  // namespace korvane
