/*
 * Measures how many bytes the process may still allocate and checks a picture's needs against that
 * figure. available_memory() returns the fixed override when one is set; otherwise it gathers the
 * meminfo figure, the address-space limit with its current use, and the physical memory, and
 * combine_available_memory() reduces them to one number. A failed reading travels on as nullopt,
 * zero or the maximum rather than as an error. Totals from pages or pixels go through
 * bytes_for_pixels(), which saturates, so an oversized picture yields a huge need instead of a
 * wrapped one.
 */
#include "core/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <limits>

namespace korvane {

namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

// Zero means measure; available_memory() accepts only a positive value as the answer.
std::atomic<int64_t> g_available_override{0};

int64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf() gives -1 on failure; the maximum then keeps this fallback from limiting anything.
  if (pages <= 0 || page_size <= 0) return kMaxBytes;
  return bytes_for_pixels(pages, page_size);
}

// The process's address-space size in bytes (the first figure of
// /proc/self/statm, in pages), 0 when it cannot be read.
int64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  if (!(statm >> pages) || pages < 0) return 0;
  return bytes_for_pixels(pages, sysconf(_SC_PAGE_SIZE));
}

std::optional<int64_t> address_space_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // A limit beyond int64_t would turn negative in the cast below, so it counts as no limit.
  if (limit.rlim_cur > static_cast<rlim_t>(kMaxBytes)) return std::nullopt;
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

std::optional<int64_t> mem_available_from_meminfo(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  size_t at = 0;
  while (at < meminfo.size()) {
    // find() gives npos for a last line without a newline; min() then ends that line at the end of
    // the text.
    const size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    size_t i = kKey.size();
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
    int64_t kib = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      // Stops before the next digit can overflow: with kib up to 900719925474098, kib * 10 + 9
      // still fits in int64_t after the multiplication by 1024.
      if (kib > (kMaxBytes / 1024 - 9) / 10) return kMaxBytes;
      kib = kib * 10 + (line[i] - '0');
    }
    if (line.substr(i) != " kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

int64_t combine_available_memory(std::optional<int64_t> mem_available, std::optional<int64_t> address_limit,
                                 int64_t address_used, int64_t fallback) {
  int64_t available = mem_available ? *mem_available : fallback;
  // Use beyond the limit leaves a room of 0, not a negative one.
  if (address_limit) available = std::min(available, std::max<int64_t>(0, *address_limit - address_used));
  return std::max<int64_t>(0, available);
}

int64_t available_memory() {
  const int64_t fixed = g_available_override.load();
  if (fixed > 0) return fixed;
  std::optional<int64_t> mem_available;
  {
    std::ifstream in("/proc/meminfo");
    if (in) mem_available = mem_available_from_meminfo(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  const std::optional<int64_t> limit = address_space_limit();
  return combine_available_memory(mem_available, limit, limit ? address_space_in_use() : 0, physical_memory());
}

void set_available_memory(int64_t bytes) { g_available_override.store(std::max<int64_t>(bytes, 0)); }

int64_t bytes_for_pixels(int64_t pixels, int64_t bytes_per_pixel) {
  if (pixels <= 0 || bytes_per_pixel <= 0) return 0;
  if (pixels > kMaxBytes / bytes_per_pixel) return kMaxBytes;
  return pixels * bytes_per_pixel;
}

std::string memory_text(int64_t bytes) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  for (const Unit unit : {Unit{1'000'000'000, " GB"}, Unit{1'000'000, " MB"}, Unit{1'000, " KB"}}) {
    if (bytes < unit.size) continue;
    // Dividing by a tenth of the unit avoids an overflowing bytes * 10 and truncates: 750'290'000
    // / 100'000 is 7502, shown as 750.2 MB.
    const int64_t tenths = bytes / (unit.size / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + unit.name;
  }
  return std::to_string(std::max<int64_t>(bytes, 0)) + " bytes";
}

std::optional<std::string> picture_memory_shortage(int32_t width, int32_t height, int64_t bytes_per_pixel,
                                                   std::string_view purpose, int64_t available) {
  // Widened before multiplying, since 65535 * 65535 does not fit in int32_t.
  const int64_t needed = bytes_for_pixels(int64_t{width} * int64_t{height}, bytes_per_pixel);
  if (needed <= available) return std::nullopt;
  return "The picture is " + std::to_string(width) + " x " + std::to_string(height) + " pixels and needs about " +
         memory_text(needed) + " " + std::string(purpose) + "; " + memory_text(available) + " is available.";
}

std::optional<std::string> picture_memory_shortage(int32_t width, int32_t height, int64_t bytes_per_pixel,
                                                   std::string_view purpose) {
  return picture_memory_shortage(width, height, bytes_per_pixel, purpose, available_memory());
}

}  // namespace korvane
