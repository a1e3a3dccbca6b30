// korvane-cli's batch form: one template against a list of test pictures.
// The pieces here know nothing of the workbench: the list of pictures, the
// results already in a JSON-lines file (for --resume), the JSON line and CSV
// rows of one picture's result, the writer that puts results out in list
// order, and the progress line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/types.h"

namespace korvane {

// Whether a file name has one of the picture extensions a folder is read for:
// pgm png tif tiff jpg jpeg bmp webp ppm, in any case.
bool has_picture_extension(const std::string& path);

// The test pictures in list order: each --test path, or for a folder every
// regular file in it whose name has a picture extension, sorted by name;
// then the paths of the --tests-from file (one a line; blank lines and
// lines starting with # are left out; a folder there is read the same way).
// Nothing, with a message in error, when the list file or a folder cannot
// be read.
std::optional<std::vector<std::string>> gather_test_pictures(const std::vector<std::string>& tests,
                                                             const std::optional<std::string>& tests_from,
                                                             std::string& error);

// The pictures a JSON-lines file already has results for.
struct EarlierResults {
  std::map<std::string, uint32_t> seeds;  // path -> the seed its run had
  std::set<std::string> failed;           // paths whose line says "failed"
};

// Reads the lines of an earlier batch for --resume. A last line without its
// newline is what a killed run leaves: it is cut off the file (which is
// then appended to) and its picture is run again; so is a line that is not
// a result. A missing file has no results. Nothing, with a message in error,
// when the file cannot be read or cut.
std::optional<EarlierResults> read_earlier_results(const std::string& path, std::string& error);

// Cuts a last line without its newline off a file that is to be appended to
// (the CSV file of a resumed batch). A missing file is left missing. False,
// with a message in error, when the file cannot be cut.
bool cut_unfinished_line(const std::string& path, std::string& error);

// One located feature, as the JSON report has it.
struct FeatureResult {
  std::array<int32_t, 4> box{};  // L, T, R, B in template pixels
  ImagePoint centre{};
  std::optional<std::array<double, 2>> centre_subpixel;  // robust runs only
  std::optional<double> confidence;                       // robust runs only
  PointList hull;
  PointList points;
};

// One test picture's run.
struct PictureResult {
  std::string path;
  uint32_t seed = 0;
  bool ok = false;
  std::string message;  // the failure, or the Map command's outcome
  int32_t threshold = 0;                // the test picture's edge threshold (ok only)
  std::optional<double> quality;        // robust runs only
  std::vector<FeatureResult> features;  // ok only
};

// The result as one JSON line (with its newline): path, seed, status ("ok"
// or "failed"), message and, for a run that succeeded, threshold, quality
// (robust runs) and the features.
std::string jsonl_line(const PictureResult& result);

// The CSV header line and the rows of one result: one per feature, or a
// single row without feature fields for a failed run or one without boxes.
extern const char* const kCsvHeader;
std::string csv_rows(const PictureResult& result);

// The progress on standard error: on a terminal one line rewritten in place
// (failures are kept above it); otherwise one plain line per finished
// picture. Each shows the pictures done, those failed, the time elapsed and
// an estimate of the time left.
class BatchProgress {
 public:
  BatchProgress(std::ostream& err, bool terminal, std::size_t total);
  void finished(const PictureResult& result);
  // Ends the rewritten line.
  void close();

 private:
  std::string status_line() const;

  std::ostream& err_;
  bool terminal_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Puts results out as they come from the runs, in list order: a result that
// is ahead of one still running waits in a small buffer. Each JSON line and
// its CSV rows are flushed as they are written. Thread-safe.
class BatchWriter {
 public:
  // Either file may be null (not asked for). progress is told of every result
  // as it arrives.
  BatchWriter(std::FILE* jsonl, std::FILE* csv, BatchProgress& progress);

  // The result of the picture at position order among the runs (0, 1, ...).
  // False once a write has failed (the batch then stops).
  bool submit(std::size_t order, const PictureResult& result);
  bool failed_write() const;
  std::size_t failures() const;

 private:
  bool write(const PictureResult& result);

  mutable std::mutex mutex_;
  std::FILE* jsonl_;
  std::FILE* csv_;
  BatchProgress& progress_;
  std::map<std::size_t, PictureResult> waiting_;
  std::size_t next_ = 0;
  std::size_t failures_ = 0;
  bool write_failed_ = false;
};

}  // namespace korvane
