/*
 * Gathers the test pictures of a batch, reads back what an earlier batch wrote, and puts out
 * results as JSON lines, CSV rows and progress text. Control starts with the list of pictures; for
 * a resumed batch the old output is then trimmed to whole lines, so that appending starts on a
 * fresh one. Finished results go to BatchWriter, which may be called from several threads in any
 * order. It passes each result to BatchProgress at once but holds it back from the files until all
 * earlier positions are written. BatchProgress has no lock of its own and relies on the writer's
 * mutex.
 */
#include "cli/batch.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The regular files of a folder with a picture extension, sorted by name.
std::optional<std::vector<std::string>> folder_pictures(const std::string& folder, std::string& error) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An error from opening the folder or from stepping through it ends the loop with ec set, and
  // both are reported below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code lets an entry whose type cannot be read be skipped without ending the
    // listing. Links are followed, so a link to a regular file counts.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (has_picture_extension(name)) names.push_back(name);
  }
  if (ec) {
    error = "Cannot read the folder \"" + folder + "\": " + ec.message() + ".";
    return std::nullopt;
  }
  // A folder is listed in no particular order, so sorting makes the list, and with it each
  // picture's position, repeatable. The order is by bytes: "Q.pgm" comes before "a.pgm".
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (std::string& name : names) name = prefix + name;
  return names;
}

// Adds the path, or the pictures of the folder it names, to the list.
bool add_path(const std::string& path, std::vector<std::string>& list, std::string& error) {
  std::error_code ec;
  // A path that does not exist is no folder either, so it stays in the list and can fail later as
  // a picture of its own without stopping the others here.
  if (!fs::is_directory(path, ec)) {
    list.push_back(path);
    return true;
  }
  const std::optional<std::vector<std::string>> pictures = folder_pictures(path, error);
  if (!pictures) return false;
  list.insert(list.end(), pictures->begin(), pictures->end());
  return true;
}

json point_json(const ImagePoint& p) { return json::array({p.x, p.y}); }

json points_json(const PointList& points) {
  json out = json::array();
  for (const ImagePoint& p : points) out.push_back(point_json(p));
  return out;
}

// A CSV field: quoted (with its quotes doubled) when it holds a comma, a
// quote or a line break.
std::string csv_field(const std::string& text) {
  // For example, a,b becomes "a,b" and a"b becomes "a""b", while a plain text is returned
  // unchanged.
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A number as the JSON lines write it: the shortest text that reads back
// as the same value.
std::string number_text(double value) { return json(value).dump(); }

std::string duration_text(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600) {
    // The total is rounded before it is split, so the seconds never show as 60: 119.7 gives 120
    // and then "2 min 00 s". In the same way 3750 seconds are 62.5 minutes, rounded to 63 and
    // shown as "1 h 03 min".
    const long s = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", s / 60, s % 60);
  } else {
    const long m = std::lround(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %02ld min", m / 60, m % 60);
  }
  return text;
}

// A message on one line.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

bool has_picture_extension(const std::string& path) {
  // Only the last extension counts, and a name such as ".pgm" has none, so it is no picture.
  std::string ext = fs::path(path).extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  // The parameter is unsigned because tolower is undefined for the negative values that a plain
  // char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* known : {"pgm", "png", "tif", "tiff", "jpg", "jpeg", "bmp", "webp", "ppm"})
    if (ext == known) return true;
  return false;
}

std::optional<std::vector<std::string>> gather_test_pictures(const std::vector<std::string>& tests,
                                                             const std::optional<std::string>& tests_from,
                                                             std::string& error) {
  // A path named twice stays in the list twice, and an empty list is returned as such, not as an
  // error.
  std::vector<std::string> list;
  for (const std::string& path : tests)
    if (!add_path(path, list, error)) return std::nullopt;
  if (tests_from) {
    std::ifstream in(*tests_from);
    if (!in) {
      error = "--tests-from: cannot read the list \"" + *tests_from + "\".";
      return std::nullopt;
    }
    std::string line;
    while (std::getline(in, line)) {
      // Lists with CRLF line ends leave a carriage return on each line. It is removed before the
      // test for blank lines, or such a line would be taken for a path.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      if (!add_path(line, list, error)) return std::nullopt;
    }
    // Reaching the end of the file also stops getline, so only bad() tells a read error from the
    // normal end.
    if (in.bad()) {
      error = "--tests-from: cannot read the list \"" + *tests_from + "\".";
      return std::nullopt;
    }
  }
  return list;
}

std::optional<EarlierResults> read_earlier_results(const std::string& path, std::string& error) {
  EarlierResults results;
  std::error_code ec;
  if (!fs::exists(path, ec)) return results;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file sets the fail state on content and not on in, so it passes here and gives no
  // results.
  if (!in && !in.eof()) {
    error = "--resume: cannot read \"" + path + "\".";
    return std::nullopt;
  }
  const std::string text = content.str();
  // The offset just after the last newline, or 0 without one. In "a\nb\ncd" it is 4, so the two
  // bytes of "cd" are neither parsed nor kept.
  const std::size_t complete = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  for (std::size_t at = 0; at < complete;) {
    // This always finds a newline, because the byte before complete is one.
    const std::size_t end = text.find('\n', at);
    // With exceptions off, a malformed line gives a discarded value, which is not an object and is
    // skipped below.
    const json line = json::parse(text.begin() + std::ptrdiff_t(at), text.begin() + std::ptrdiff_t(end), nullptr,
                                  /*allow_exceptions=*/false);
    at = end + 1;
    if (!line.is_object() || !line.contains("path") || !line["path"].is_string()) continue;
    const std::string picture = line["path"].get<std::string>();
    results.seeds[picture] = line.contains("seed") && line["seed"].is_number_unsigned()
                                 ? line["seed"].get<uint32_t>()
                                 : 0;
    if (line.value("status", "") == "failed") results.failed.insert(picture);
  }
  if (complete < text.size() && ::truncate(path.c_str(), off_t(complete)) != 0) {
    error = "--resume: cannot cut the unfinished last line off \"" + path + "\".";
    return std::nullopt;
  }
  return results;
}

bool cut_unfinished_line(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return true;
  const std::streamoff size = in.tellg();
  // The file's end, read back until its last newline.
  std::streamoff complete = size;
  // Each round looks at the byte before complete and steps back unless it is a newline. For
  // "h\nab" it passes b and a and stops at 2, which keeps "h\n"; without a newline it reaches 0
  // and the file is emptied.
  char c = 0;
  while (complete > 0 && in.seekg(complete - 1) && in.get(c) && c != '\n') --complete;
  if (complete < size && ::truncate(path.c_str(), off_t(complete)) != 0) {
    error = "--resume: cannot cut the unfinished last line off \"" + path + "\".";
    return false;
  }
  return true;
}

std::string jsonl_line(const PictureResult& r) {
  // The ordered JSON type writes the keys in the order in which they are set here, so moving a
  // statement changes the file.
  json line;
  line["path"] = r.path;
  line["seed"] = r.seed;
  line["status"] = r.ok ? "ok" : "failed";
  line["message"] = r.message;
  if (r.ok) {
    line["threshold"] = r.threshold;
    if (r.quality) line["quality"] = *r.quality;
    json features = json::array();
    for (const FeatureResult& f : r.features) {
      json out;
      out["box"] = json::array({f.box[0], f.box[1], f.box[2], f.box[3]});
      out["centre"] = point_json(f.centre);
      if (f.centre_subpixel) out["centre_subpixel"] = json::array({(*f.centre_subpixel)[0], (*f.centre_subpixel)[1]});
      if (f.confidence) out["confidence"] = *f.confidence;
      out["hull"] = points_json(f.hull);
      out["points"] = points_json(f.points);
      features.push_back(std::move(out));
    }
    line["features"] = std::move(features);
  }
  // Invalid UTF-8 in a path is written as the replacement character rather
  // than ending the batch.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

const char* const kCsvHeader =
    "path,status,feature,left,top,right,bottom,centre_x,centre_y,subpixel_x,subpixel_y,points,confidence,quality,"
    "message\n";

std::string csv_rows(const PictureResult& r) {
  const std::string head = csv_field(r.path) + "," + (r.ok ? "ok" : "failed") + ",";
  const std::string quality = r.quality ? number_text(*r.quality) : "";
  const std::string message = csv_field(one_line(r.message));
  // The commas stand for the eleven empty fields from feature to confidence. They have to change
  // together with kCsvHeader, or the quality and message slip into the wrong columns.
  if (!r.ok || r.features.empty()) return head + ",,,,,,,,,,," + quality + "," + message + "\n";
  std::string rows;
  for (std::size_t k = 0; k < r.features.size(); ++k) {
    const FeatureResult& f = r.features[k];
    // Features are numbered from 1. The fields that follow must keep the order of kCsvHeader, and
    // a missing optional value still takes an empty field.
    std::vector<std::string> fields{std::to_string(k + 1)};
    for (int32_t v : f.box) fields.push_back(std::to_string(v));
    fields.push_back(std::to_string(f.centre.x));
    fields.push_back(std::to_string(f.centre.y));
    fields.push_back(f.centre_subpixel ? number_text((*f.centre_subpixel)[0]) : "");
    fields.push_back(f.centre_subpixel ? number_text((*f.centre_subpixel)[1]) : "");
    fields.push_back(std::to_string(f.points.size()));
    fields.push_back(f.confidence ? number_text(*f.confidence) : "");
    fields.push_back(quality);
    fields.push_back(message);
    rows += head;
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j > 0) rows += ',';
      rows += fields[j];
    }
    rows += '\n';
  }
  return rows;
}

BatchProgress::BatchProgress(std::ostream& err, bool terminal, std::size_t total)
    : err_(err), terminal_(terminal), total_(total), start_(std::chrono::steady_clock::now()) {}

std::string BatchProgress::status_line() const {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = std::to_string(done_) + "/" + std::to_string(total_) + " pictures done, " +
                     std::to_string(failed_) + " failed, " + duration_text(elapsed) + " elapsed";
  // Without a finished picture there is no average to divide by. With 3 of 12 done after 30
  // seconds, 10 seconds each for the other 9 gives "about 1 min 30 s left".
  if (done_ > 0 && done_ < total_) {
    line += ", about " + duration_text(elapsed / double(done_) * double(total_ - done_)) + " left";
  }
  return line;
}

void BatchProgress::finished(const PictureResult& result) {
  ++done_;
  if (!result.ok) ++failed_;
  const std::string outcome = result.path + (result.ok ? ": ok" : ": failed: " + one_line(result.message));
  if (terminal_) {
    // "\r" and clearing to the end of the line rewrite the progress line;
    // a failure stays on a line of its own above it.
    if (!result.ok) err_ << "\r\033[K" << outcome << '\n';
    // No newline follows, so the next call can return to the start of this same line; close() ends
    // it.
    err_ << "\r\033[K" << status_line() << std::flush;
  } else {
    err_ << status_line() << ": " << outcome << '\n' << std::flush;
  }
}

void BatchProgress::close() {
  if (terminal_ && done_ > 0) err_ << '\n' << std::flush;
}

BatchWriter::BatchWriter(std::FILE* jsonl, std::FILE* csv, BatchProgress& progress)
    : jsonl_(jsonl), csv_(csv), progress_(progress) {}

// If position 1 arrives first it waits; when 0 arrives, both are written in that order and next_
// becomes 2. Each position must be submitted once, since a gap holds back everything after it and
// emplace keeps the first result for a position.
bool BatchWriter::submit(std::size_t order, const PictureResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!result.ok) ++failures_;
  progress_.finished(result);
  waiting_.emplace(order, result);
  for (auto it = waiting_.find(next_); it != waiting_.end() && !write_failed_; it = waiting_.find(next_)) {
    // After a failed write the loop stops for good, because write_failed_ is never reset. Later
    // results still count in the failures and the progress but reach no file.
    if (!write(it->second)) write_failed_ = true;
    waiting_.erase(it);
    ++next_;
  }
  return !write_failed_;
}

bool BatchWriter::write(const PictureResult& result) {
  // A file that was not asked for counts as written. Flushing here makes a full disk show up at
  // the picture it affects and leaves no finished line in the program's buffer.
  auto put = [](std::FILE* file, const std::string& text) {
    return !file || (std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0);
  };
  // The line last: a picture with its line has its rows too, and --resume
  // runs again a picture whose line a kill left out.
  return put(csv_, csv_rows(result)) && put(jsonl_, jsonl_line(result));
}

bool BatchWriter::failed_write() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_failed_;
}

std::size_t BatchWriter::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

}  // namespace korvane
