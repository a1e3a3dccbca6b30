// How much memory the process can still use, and the check a command makes
// before it allocates the rasters of a picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Bytes this process can still allocate: the kernel's estimate of the
// memory available without swapping (MemAvailable in /proc/meminfo) or, when
// an address-space limit (RLIMIT_AS) is set, what remains under it, whichever
// is smaller. Falls back to the physical memory when /proc/meminfo cannot be
// read. While set_available_memory() holds a positive value, that value is
// returned instead.
int64_t available_memory();

// Replaces the measured figure with a fixed one (tests and the fuzzer use
// this to stay independent of the machine); 0 or less measures again.
void set_available_memory(int64_t bytes);

// The pieces available_memory() combines, separated so that they can be
// checked without depending on the machine: the MemAvailable figure of a
// /proc/meminfo text in bytes (nothing when the line is missing or broken),
// and the smaller of it and the room left under an address-space limit.
std::optional<int64_t> mem_available_from_meminfo(std::string_view meminfo);
int64_t combine_available_memory(std::optional<int64_t> mem_available, std::optional<int64_t> address_limit,
                                 int64_t address_used, int64_t fallback);

// pixels * bytes_per_pixel, saturating at INT64_MAX.
int64_t bytes_for_pixels(int64_t pixels, int64_t bytes_per_pixel);

// A memory amount for a message: "5.9 GB", "750.2 MB", "12.0 KB", "512
// bytes" (decimal units, one decimal, truncated).
std::string memory_text(int64_t bytes);

// Checks a width x height picture whose work costs bytes_per_pixel bytes a
// pixel against the available bytes. Returns nothing when it fits, else the
// sentence for the user, for example "The picture is 10000 x 10000 pixels
// and needs about 5.9 GB to load and edge-detect; 1.2 GB is available."
// (purpose is the "to load and edge-detect" part).
std::optional<std::string> picture_memory_shortage(int32_t width, int32_t height, int64_t bytes_per_pixel,
                                                   std::string_view purpose, int64_t available);
// The same against available_memory().
std::optional<std::string> picture_memory_shortage(int32_t width, int32_t height, int64_t bytes_per_pixel,
                                                   std::string_view purpose);

}  // namespace korvane
