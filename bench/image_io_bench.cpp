// Picture loading speed: read_pgm, and load_pgm that the Load commands use,
// on raw and plain PGM files that sit in the page cache, against a bare
// read() of the same file into a reused buffer.
//
// The picture's memory is handed back to the system after each load (outside
// the timing), so that every load writes fresh pages as the first load of a
// program does; the *Warm variant lets the allocator reuse the memory of the
// previous load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/image_io.h"

namespace {

namespace fs = std::filesystem;

// Writes (once per size and form) a picture with a little structure, so
// that plain samples have one to three digits.
std::string picture_file(int n, bool raw) {
  static std::map<std::pair<int, bool>, std::string> files;
  auto& path = files[{n, raw}];
  if (!path.empty()) return path;
  path = (fs::temp_directory_path() /
          ("korvane_bench_" + std::to_string(getpid()) + "_" + std::to_string(n) + (raw ? ".pgm" : "_plain.pgm")))
             .string();
  std::ofstream out(path, std::ios::binary);
  out << (raw ? "P5" : "P2") << "\n# generated\n" << n << ' ' << n << "\n255\n";
  std::string row;
  for (int y = 0; y < n; ++y) {
    row.clear();
    for (int x = 0; x < n; ++x) {
      const auto v = static_cast<uint8_t>((x * 7 + y * 3 + (x * y) % 23) & 0xFF);
      if (raw) {
        row.push_back(static_cast<char>(v));
      } else {
        row += std::to_string(v);
        row.push_back(x + 1 == n ? '\n' : ' ');
      }
    }
    out << row;
  }
  return path;
}

using Reader = std::optional<korvane::GreyImage> (*)(const std::string&, int32_t&, int32_t&, std::string*);

std::optional<korvane::GreyImage> load_pgm(const std::string& path, int32_t& w, int32_t& h, std::string* reason) {
  return korvane::load_pgm(path, w, h, reason);
}

void load(benchmark::State& state, bool raw, bool fresh, Reader reader = korvane::read_pgm) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = picture_file(n, raw);
  for (auto _ : state) {
    int32_t w = 0, h = 0;
    std::optional<korvane::GreyImage> image = reader(path, w, h, nullptr);
    if (!image || w != n || h != n) state.SkipWithError("the picture did not load");
    benchmark::DoNotOptimize(image->data());
    if (fresh) {
      state.PauseTiming();
      image.reset();
      malloc_trim(0);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}

void BM_ReadRawPgm(benchmark::State& state) { load(state, true, true); }
void BM_ReadRawPgmWarm(benchmark::State& state) { load(state, true, false); }
void BM_ReadPlainPgm(benchmark::State& state) { load(state, false, true); }
void BM_LoadRawPgm(benchmark::State& state) { load(state, true, true, load_pgm); }
void BM_LoadPlainPgm(benchmark::State& state) { load(state, false, true, load_pgm); }

// The floor: one read() of the whole file into a buffer that is already
// mapped.
void BM_BareFileRead(benchmark::State& state) {
  const std::string path = picture_file(static_cast<int>(state.range(0)), true);
  std::vector<char> buffer(fs::file_size(path) + 1);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    size_t got = 0;
    for (ssize_t r; (r = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;) got += static_cast<size_t>(r);
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size() - 1));
}

BENCHMARK(BM_ReadRawPgm)->Arg(512)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRawPgmWarm)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainPgm)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRawPgm)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPlainPgm)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFileRead)->Arg(4096)->Unit(benchmark::kMillisecond);

// Removes the generated files when the program ends.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("korvane_bench_" + std::to_string(getpid()) + "_", 0) == 0) fs::remove(entry.path(), ec);
    }
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
