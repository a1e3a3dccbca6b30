// korvane-cli: runs the workbench's own commands from the command line.
//
// The run drives the control panel (CControlView) and the template pane
// through the scripted platform layer exactly as a user would drive the
// desktop program: Load both pictures, Edge Detect & Sample both, Map, click
// the boxes' corners, Locate Feature(s) (or Reduce Outliers & Update), then
// the Saves; with --robust the Robust Mapping box is ticked before Map. For
// the same inputs, boxes and seed it gives what the desktop program gives.
// The result overlay (--save-overlay) is the tool's own picture, drawn from
// the document after the Saves. The batch form (many test pictures) runs
// each test picture the same way against a template detected once.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/document.h"
#include "app/fields.h"
#include "app/map_budget.h"
#include "app/overlay.h"
#include "app/resource.h"
#include "app/scripted.h"
#include "app/scripted_workbench.h"
#include "app/views.h"
#include "cli/arguments.h"
#include "cli/batch.h"
#include "cli/output.h"
#include "core/atomic_file.h"
#include "core/memory.h"
#include "core/parallel.h"
#include "picture/picture_loader.h"
#include "picture/picture_writer.h"
#include "shape/random.h"
#include "shape/sampling.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// A box in picture pixels as given on the command line.
struct BoxArgument {
  int64_t left, top, right, bottom;
};

// "L,T,R,B": four decimal integers (optionally signed) separated by commas.
std::optional<BoxArgument> parse_box(const std::string& text) {
  int64_t values[4];
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    const std::size_t start = i;
    int64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (v > int64_t(1) << 40) return std::nullopt;
      v = v * 10 + (text[i++] - '0');
    }
    if (i == start) return std::nullopt;
    values[k] = negative ? -v : v;
    while (i < text.size() && text[i] == ' ') ++i;
    if (k < 3) {
      if (i >= text.size() || text[i] != ',') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return BoxArgument{values[0], values[1], values[2], values[3]};
}

// A click position on the pane; values beyond 32 bits are outside every
// picture, so saturating them keeps them outside.
int32_t pane_coordinate(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

json point_json(const ImagePoint& p) { return json::array({p.x, p.y}); }

json points_json(const PointList& points) {
  json out = json::array();
  for (const ImagePoint& p : points) out.push_back(point_json(p));
  return out;
}

// Whether a value prints on one line: a number, a string, or an array of
// such values or of such arrays (a point or a point list).
bool is_flat(const json& value, int depth = 0) {
  if (!value.is_array() && !value.is_object()) return true;
  if (value.is_object() || depth >= 2) return false;
  for (const json& item : value)
    if (!is_flat(item, depth + 1)) return false;
  return true;
}

// Indented JSON with every point and point list on one line.
void write_json(std::ostream& out, const json& value, int indent = 0) {
  if (is_flat(value)) {
    out << value.dump();
    return;
  }
  const std::string pad(std::size_t(indent + 2), ' ');
  const bool object = value.is_object();
  out << (object ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out << (first ? "\n" : ",\n") << pad;
    first = false;
    if (object) out << json(it.key()).dump() << ": ";
    write_json(out, *it, indent + 2);
  }
  if (!first) out << '\n' << std::string(std::size_t(indent), ' ');
  out << (object ? '}' : ']');
}

// The panel's fields and the document and form around them, wired as the
// desktop program wires its panes.
class Session {
 public:
  // Every box is written to echo unless it is null; all are kept in shown().
  explicit Session(std::ostream* echo = &std::cerr) : echo_(echo) {
    auto report = [this](const MessageBox& box) { shown(box); };
    wb_.form.on_message = report;
    wb_.left_host.on_message = report;
    wb_.right_host.on_message = report;
    wb_.feature_host.on_message = report;
  }

  ScriptedForm& form() { return wb_.form; }
  CKorvaneDoc& doc() { return wb_.doc; }
  const CKorvaneDoc& doc() const { return wb_.doc; }
  const ScriptedForm& form() const { return wb_.form; }
  CControlView& panel() { return wb_.panel; }
  CLeftImageView& template_pane() { return wb_.template_pane; }

  // Runs one step; false when it showed a warning or an error, which ends
  // the run.
  bool step(const std::function<void()>& command) {
    fatal_ = false;
    command();
    return !fatal_;
  }

  const std::vector<MessageBox>& shown() const { return shown_; }

 private:
  // Every box goes to the echo stream. Information (the threshold estimate)
  // and a command's outcome (Map's mapped message, doubtful or not; the
  // report carries the quality) let the run go on.
  void shown(const MessageBox& box) {
    if (echo_) *echo_ << box.caption << ' ' << box.message << '\n';
    shown_.push_back(box);
    if (is_failure(box.kind)) fatal_ = true;
  }

  std::ostream* echo_;
  std::vector<MessageBox> shown_;
  bool fatal_ = false;
  ScriptedWorkbench wb_;
};

struct Options {
  std::string template_path, test_path;
  std::optional<std::string> samples, angular_bins, radial_bins;
  std::optional<std::string> template_sigma, template_threshold, test_sigma, test_threshold;
  std::optional<std::string> template_hysteresis, template_thinning, test_hysteresis, test_thinning;
  std::vector<std::string> boxes;
  bool reduce = false;
  bool robust = false;
  std::optional<std::string> seed;
  std::optional<std::string> save_template, save_test, save_features, json_path;
  std::optional<std::string> save_overlay;
  std::optional<std::string> threads;
  // The batch form: every --test (a folder stands for its pictures), the
  // list file, the outputs and the runs side by side.
  std::vector<std::string> tests;
  std::optional<std::string> tests_from, jsonl, csv, overlay_dir, jobs;
  bool resume = false;
};

// The largest value of a digits-only field (what the panel reads at most)
// and the largest worker count the pool takes.
constexpr uint64_t kFieldMaximum = uint64_t(std::numeric_limits<int32_t>::max());
constexpr uint64_t kThreadMaximum = 256;

// The numeric options as the panel's fields would take them: digits only for
// the counts, thresholds, threads and seed, a decimal number for the sigmas.
// The first that is not is refused on err; false then.
bool numbers_are_valid(const Options& o, std::ostream& err) {
  struct Whole {
    const char* option;
    const std::optional<std::string>& text;
    uint64_t maximum;
  };
  const Whole whole[] = {{"--samples", o.samples, kFieldMaximum},
                         {"--angular-bins", o.angular_bins, kFieldMaximum},
                         {"--radial-bins", o.radial_bins, kFieldMaximum},
                         {"--template-threshold", o.template_threshold, kFieldMaximum},
                         {"--test-threshold", o.test_threshold, kFieldMaximum},
                         {"--threads", o.threads, kThreadMaximum},
                         {"--jobs", o.jobs, kThreadMaximum},
                         {"--seed", o.seed, std::numeric_limits<uint32_t>::max()}};
  for (const Whole& w : whole) {
    if (w.text && !read_whole_number(*w.text, w.maximum)) {
      err << whole_number_refusal(w.option, *w.text, w.maximum) << '\n';
      return false;
    }
  }
  const std::pair<const char*, const std::optional<std::string>&> decimal[] = {{"--template-sigma", o.template_sigma},
                                                                               {"--test-sigma", o.test_sigma}};
  for (const auto& [option, text] : decimal) {
    if (text && !is_decimal_number(*text)) {
      err << decimal_number_refusal(option, *text) << '\n';
      return false;
    }
  }
  return true;
}

// Refuses on err an output that would overwrite an input picture or another
// output; standard output (--json -) is no file. False then.
bool outputs_are_separate(const Options& o, std::ostream& err) {
  const std::vector<NamedPath> inputs{{"--template", o.template_path}, {"--test", o.test_path}};
  std::vector<NamedPath> outputs;
  const std::pair<const char*, const std::optional<std::string>&> named[] = {{"--save-template", o.save_template},
                                                                             {"--save-test", o.save_test},
                                                                             {"--save-features", o.save_features},
                                                                             {"--save-overlay", o.save_overlay},
                                                                             {"--json", o.json_path}};
  for (const auto& [option, path] : named) {
    if (!path) continue;
    const bool standard_output = std::string(option) == "--json" && *path == "-";
    if (!standard_output) outputs.push_back({option, *path});
  }
  if (const std::optional<std::string> clash = output_clash(inputs, outputs)) {
    err << *clash << '\n';
    return false;
  }
  return true;
}

json picture_json(const CKorvaneDoc& doc, const ScriptedForm& form, bool is_template) {
  json out;
  out["width"] = is_template ? doc.m_templateWidth : doc.m_testWidth;
  out["height"] = is_template ? doc.m_templateHeight : doc.m_testHeight;
  out["sigma"] = parse_decimal_field(form.text(is_template ? IDC_TEMPLATE_SIGMA : IDC_TEST_SIGMA));
  out["threshold"] = parse_digits_field(form.text(is_template ? IDC_TEMPLATE_THRESHOLD : IDC_TEST_THRESHOLD));
  out["points"] = points_json(is_template ? doc.m_templatePoints : doc.m_testPoints);
  return out;
}

// The panel's fields as the user would type them; fields the options leave
// out keep the panel's defaults.
void set_fields(ScriptedForm& form, const Options& o) {
  auto set_text = [&form](int id, const std::optional<std::string>& value) {
    if (value) form.set_text(id, *value);
  };
  auto set_check = [&form](int id, const std::optional<std::string>& value) {
    if (value) form.set_checked(id, *value == "on");
  };
  set_text(IDC_SAMPLED_PIXELS, o.samples);
  set_text(IDC_ANGULAR_BINS, o.angular_bins);
  set_text(IDC_RADIAL_BINS, o.radial_bins);
  set_text(IDC_TEMPLATE_SIGMA, o.template_sigma);
  set_text(IDC_TEMPLATE_THRESHOLD, o.template_threshold);
  set_text(IDC_TEST_SIGMA, o.test_sigma);
  set_text(IDC_TEST_THRESHOLD, o.test_threshold);
  set_check(IDC_TEMPLATE_HYSTERESIS, o.template_hysteresis);
  set_check(IDC_TEMPLATE_THINNING, o.template_thinning);
  set_check(IDC_TEST_HYSTERESIS, o.test_hysteresis);
  set_check(IDC_TEST_THINNING, o.test_thinning);
  if (o.robust) form.set_checked(IDC_ROBUST_MAPPING, true);
}

// A one-line notice on err when Map, about to run on the sampled lists and
// the panel's bin counts, will take long (Map's own check refuses what does
// not fit in memory, with the time in its message).
void announce_long_map(Session& session, std::ostream& err) {
  const CKorvaneDoc& doc = session.doc();
  const ScriptedForm& form = session.form();
  MapSize size;
  size.template_points = int64_t(doc.m_templatePoints.size());
  size.test_points = int64_t(doc.m_testPoints.size());
  size.angular_bins = parse_leading_integer(form.text(IDC_ANGULAR_BINS));
  size.radial_bins = parse_leading_integer(form.text(IDC_RADIAL_BINS));
  size.robust = form.checked(IDC_ROBUST_MAPPING);
  // Map refuses lists it cannot pair, and bin counts out of range, before it
  // starts.
  if (size.template_points == 0 || size.test_points < size.template_points) return;
  if (!bin_count_problem(size.angular_bins, size.radial_bins).empty()) return;
  const std::string notice = map_wait_notice(size, available_memory());
  if (!notice.empty()) err << notice << '\n';
}

bool map_and_locate(Session& session, const Options& o, const std::vector<BoxArgument>& boxes, json& timings,
                    std::ostream& notices);

// The commands in the user's order: Load both pictures, Edge Detect & Sample
// both, Map, each box as its two corner clicks on the template pane, Locate
// (or Reduce), then the Saves asked for. Timings of the computing commands
// go into timings. False as soon as a command ends the run.
bool run_commands(Session& session, const Options& o, const std::vector<BoxArgument>& boxes, json& timings) {
  ScriptedForm& form = session.form();
  CControlView& panel = session.panel();

  form.open_answers.push_back(o.template_path);
  if (!session.step([&] { panel.OnLoadTemplate(); })) return false;
  form.open_answers.push_back(o.test_path);
  if (!session.step([&] { panel.OnLoadTest(); })) return false;

  Clock::time_point start = Clock::now();
  if (!session.step([&] { panel.OnTemplateEdgeDetect(); })) return false;
  timings["template_edges"] = elapsed_ms(start);
  start = Clock::now();
  if (!session.step([&] { panel.OnTestEdgeDetect(); })) return false;
  timings["test_edges"] = elapsed_ms(start);
  if (!map_and_locate(session, o, boxes, timings, std::cerr)) return false;

  auto save = [&](const std::optional<std::string>& path, void (CControlView::*command)()) {
    if (!path) return true;
    form.save_answers.push_back(*path);
    return session.step([&] { (panel.*command)(); });
  };
  return save(o.save_template, &CControlView::OnSaveTemplateImage) &&
         save(o.save_test, &CControlView::OnSaveTestImage) && save(o.save_features, &CControlView::OnSaveFeatureImage);
}

// Map (announced on notices when it will take long), each box as its two
// corner clicks on the template pane, then Locate (or Reduce). False as soon
// as a command ends the run.
bool map_and_locate(Session& session, const Options& o, const std::vector<BoxArgument>& boxes, json& timings,
                    std::ostream& notices) {
  CControlView& panel = session.panel();
  announce_long_map(session, notices);
  Clock::time_point start = Clock::now();
  if (!session.step([&] { panel.OnMap(); }) || !session.doc().m_mapped) return false;
  timings["map"] = elapsed_ms(start);

  CLeftImageView& pane = session.template_pane();
  for (const BoxArgument& b : boxes) {
    if (!session.step([&] { pane.OnLButtonDown(pane_coordinate(b.left), pane_coordinate(b.top + kTitleBand)); }))
      return false;
    if (!session.step(
            [&] { pane.OnLButtonDown(pane_coordinate(b.right), pane_coordinate(b.bottom + kTitleBand)); }))
      return false;
  }

  start = Clock::now();
  if (!session.step([&] { o.reduce ? panel.OnReduceOutliers() : panel.OnLocateFeatures(); })) return false;
  timings["locate"] = elapsed_ms(start);
  return true;
}

// Writes the result overlay as a PNG file: the test picture in grey with each
// located feature's hull, centre and number, and the alignment quality after
// a robust Map. False, with a message on standard error (or in failure when
// given), when it could not be written.
bool save_overlay(const CKorvaneDoc& doc, const std::string& path, std::string* failure = nullptr) {
  const EdgeDetector& test = doc.m_testDetector;
  std::optional<OverlayQuality> quality;
  if (doc.m_robustMapped) quality = OverlayQuality{doc.m_quality, doc.m_robustMap.doubtful()};
  bool written = false;
  try {
    const DisplayBuffer overlay =
        render_overlay(test.image, test.width, test.height, doc.m_featureHulls, doc.m_featureCentres, quality);
    written = write_png(path, overlay, test.width, test.height);
  } catch (const std::bad_alloc&) {
    written = false;
  }
  if (!written) {
    const std::string message = "Cannot write the overlay \"" + path + "\".";
    if (failure) *failure = message;
    else std::cerr << message << '\n';
  }
  return written;
}

// The summary lines: the seed and point counts, the robust quality, and one
// line per feature.
void write_summary(std::ostream& out, const CKorvaneDoc& doc, uint32_t seed) {
  out << "Seed " << seed << "; " << doc.m_templatePoints.size() << " template and " << doc.m_testPoints.size()
      << " test points mapped.\n";
  if (doc.m_robustMapped) {
    char quality[32];
    std::snprintf(quality, sizeof quality, "%.2f", doc.m_quality);
    out << "Robust mapping; alignment quality " << quality << (doc.m_robustMap.doubtful() ? " (doubtful)" : "")
        << ".\n";
  }
  for (std::size_t k = 0; k < doc.m_boxes.size(); ++k) {
    const SelectionBox& b = doc.m_boxes[k];
    const ImagePoint c = doc.m_featureCentres[k];
    out << "Feature " << k + 1 << ": box (" << b.left << ", " << b.top - kTitleBand << ")-(" << b.right << ", "
        << b.bottom - kTitleBand << ") -> centre (" << c.x << ", " << c.y << "), " << doc.m_featurePoints[k].size()
        << " points\n";
  }
}

// The JSON report of the run.
json report_json(const CKorvaneDoc& doc, const ScriptedForm& form, uint32_t seed, json timings) {
  json report;
  report["seed"] = seed;
  report["template"] = picture_json(doc, form, true);
  report["test"] = picture_json(doc, form, false);
  json matches = json::array();
  for (std::size_t i = 0; i < doc.m_templatePoints.size() && i < doc.m_matchedTestPoints.size(); ++i) {
    matches.push_back(json::array({point_json(doc.m_templatePoints[i]), point_json(doc.m_matchedTestPoints[i])}));
  }
  report["matches"] = std::move(matches);
  if (doc.m_hasQuality) report["quality"] = doc.m_quality;
  // Where the robust stage looked for a map in the intensities of smooth,
  // edge-poor pictures: what it found and whether it took it.
  if (doc.m_robustMapped && doc.m_robustMap.stats().smooth_gate_opened) {
    const RobustStats& st = doc.m_robustMap.stats();
    report["robust"]["intensity"] = {{"cc_edge", st.intensity_score_edge},
                                     {"cc_int", st.intensity_score_found},
                                     {"source", st.intensity_from_gradient ? "grad" : "int"},
                                     {"chosen", st.intensity_chosen},
                                     {"spline_kept", st.intensity_spline_kept},
                                     {"sharpness_edge", st.intensity_sharpness_edge},
                                     {"sharpness", st.intensity_sharpness},
                                     {"edge_density", st.edge_density}};
  }
  json features = json::array();
  for (std::size_t k = 0; k < doc.m_boxes.size(); ++k) {
    const SelectionBox& b = doc.m_boxes[k];
    json f;
    f["box"] = json::array({b.left, b.top - kTitleBand, b.right, b.bottom - kTitleBand});
    f["centre"] = point_json(doc.m_featureCentres[k]);
    if (k < doc.m_featureCentresSubpixel.size()) {
      f["centre_subpixel"] = json::array({doc.m_featureCentresSubpixel[k][0], doc.m_featureCentresSubpixel[k][1]});
    }
    if (k < doc.m_featureConfidence.size()) f["confidence"] = doc.m_featureConfidence[k];
    f["hull"] = points_json(doc.m_featureHulls[k]);
    f["points"] = points_json(doc.m_featurePoints[k]);
    features.push_back(std::move(f));
  }
  report["features"] = std::move(features);
  report["timings_ms"] = std::move(timings);
  return report;
}

// Writes the formatted report to the file, or to standard output for "-";
// false when it could not be written.
bool write_report(const json& report, const std::string& path) {
  std::ostringstream formatted;
  write_json(formatted, report);
  formatted << '\n';
  // A string stream fails only when its text cannot grow.
  if (!formatted) throw std::bad_alloc();
  const std::string text = formatted.str();
  if (path == "-") {
    std::cout << text;
    if (!flushed(std::cout)) {
      std::cerr << "Cannot write the report to standard output.\n";
      return false;
    }
    return true;
  }
  // Written in one piece: a failed write keeps the file that was there.
  std::string reason;
  if (!write_file_atomically(path, text, &reason)) {
    std::cerr << "Cannot write the report \"" << path << "\"." << (reason.empty() ? "" : " " + reason) << '\n';
    return false;
  }
  return true;
}

// ---- The batch form ------------------------------------------------------

// Whether the run is a batch: other than exactly one test picture (a folder
// counts as its pictures), or any of the batch's own options.
bool is_batch(const Options& o) {
  if (o.tests.size() != 1 || o.tests_from || o.jsonl || o.csv || o.overlay_dir || o.jobs || o.resume) return true;
  std::error_code ec;
  return std::filesystem::is_directory(o.tests.front(), ec);
}

// The template's detection copied into a run's detector: every raster and
// field, as Edge Detect & Sample left them.
void copy_detection(const EdgeDetector& from, EdgeDetector& to) {
  to.edge_map = from.edge_map;
  to.edge_map_hi = from.edge_map_hi;
  to.image = from.image;
  to.width = from.width;
  to.height = from.height;
  to.kernel_norm = from.kernel_norm;
  to.kernel_size = from.kernel_size;
  to.kernel_radius = from.kernel_radius;
  to.direction = from.direction;
  to.low_threshold = from.low_threshold;
  to.smoothed = from.smoothed;
  to.diff_x = from.diff_x;
  to.diff_y = from.diff_y;
  to.diff_up = from.diff_up;
  to.diff_down = from.diff_down;
  to.kernel = from.kernel;
  to.kernel_norm_wide = from.kernel_norm_wide;
}

// A run's template as Load Template and Edge Detect & Sample would leave it
// with the run's own generator: the template session's picture and
// detection, and the sampled points drawn afresh. Those draws come first in
// a run, as in a single one; the template session already found that the
// picture has enough edge pixels for the sample count.
void install_template(Session& run, const Session& templ) {
  CKorvaneDoc& doc = run.doc();
  const CKorvaneDoc& from = templ.doc();
  copy_detection(from.m_templateDetector, doc.m_templateDetector);
  doc.m_templateWidth = from.m_templateWidth;
  doc.m_templateHeight = from.m_templateHeight;
  doc.m_templateCurrent = from.m_templateCurrent;
  run.form().set_text(IDC_TEMPLATE_THRESHOLD, templ.form().text(IDC_TEMPLATE_THRESHOLD));
  const EdgeDetector& d = doc.m_templateDetector;
  sample_edge_points(doc.m_templatePoints, d.edge_map.data(), d.width, d.height,
                     parse_digits_field(run.form().text(IDC_SAMPLED_PIXELS)));
}

// The message a run that stopped leaves: its last warning or error.
std::string stop_message(const Session& session) {
  const std::vector<MessageBox>& shown = session.shown();
  for (auto it = shown.rbegin(); it != shown.rend(); ++it)
    if (is_failure(it->kind)) return it->caption + " " + it->message;
  return "The run stopped before the features were located.";
}

// One test picture as its own run with its own generator seeded with seed:
// the template installed, Load Test, Edge Detect & Sample, Map, the boxes,
// Locate (or Reduce), and the overlay when asked for.
PictureResult run_picture(const Options& o, const std::vector<BoxArgument>& boxes, const Session& templ,
                          const std::string& path, uint32_t seed, const std::optional<std::string>& overlay) {
  PictureResult r;
  r.path = path;
  r.seed = seed;
  try {
    RandomSource generator;
    generator.seed(seed);
    const ScopedRandomSource bound(generator);
    Session session(nullptr);
    set_fields(session.form(), o);
    install_template(session, templ);
    CControlView& panel = session.panel();
    session.form().open_answers.push_back(path);
    json timings;
    std::ostringstream notices;
    const bool done = session.step([&] { panel.OnLoadTest(); }) && session.step([&] { panel.OnTestEdgeDetect(); }) &&
                      map_and_locate(session, o, boxes, timings, notices);
    if (!done) {
      r.message = stop_message(session);
      return r;
    }
    const CKorvaneDoc& doc = session.doc();
    if (overlay && !save_overlay(doc, *overlay, &r.message)) return r;
    for (auto it = session.shown().rbegin(); it != session.shown().rend(); ++it) {
      if (it->kind == MessageKind::Outcome) {
        r.message = it->message;
        break;
      }
    }
    r.threshold = parse_digits_field(session.form().text(IDC_TEST_THRESHOLD));
    if (doc.m_hasQuality) r.quality = doc.m_quality;
    for (std::size_t k = 0; k < doc.m_boxes.size(); ++k) {
      const SelectionBox& b = doc.m_boxes[k];
      FeatureResult f;
      f.box = {b.left, b.top - kTitleBand, b.right, b.bottom - kTitleBand};
      f.centre = doc.m_featureCentres[k];
      if (k < doc.m_featureCentresSubpixel.size()) f.centre_subpixel = doc.m_featureCentresSubpixel[k];
      if (k < doc.m_featureConfidence.size()) f.confidence = doc.m_featureConfidence[k];
      f.hull = doc.m_featureHulls[k];
      f.points = doc.m_featurePoints[k];
      r.features.push_back(std::move(f));
    }
    r.ok = true;
  } catch (const std::bad_alloc&) {
    r = PictureResult{path, seed, false, "There is not enough memory to run this picture.", 0, std::nullopt, {}};
  }
  return r;
}

// The overlay of a test picture: the picture's name with .png in the folder.
std::string overlay_path(const std::string& folder, const std::string& picture) {
  return (std::filesystem::path(folder) / std::filesystem::path(picture).stem()).string() + ".png";
}

// An output file of the batch: standard output for "-", else the file,
// appended to or started afresh. Null, with a message, when it cannot be
// opened.
std::FILE* open_output(const char* option, const std::string& path, bool append) {
  if (path == "-") return stdout;
  std::FILE* file = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!file) std::cerr << option << ": cannot open \"" << path << "\" for writing.\n";
  return file;
}

// One template against every test picture: the template loaded and edge
// detected once, then each picture its own run seeded with seed + its index
// in the list, up to --jobs of them side by side. Status 0 when every
// picture succeeded, 3 when some failed, 1 when the template failed or an
// output could not be written, 2 for arguments the batch cannot take.
int run_batch(const Options& o, const std::vector<BoxArgument>& boxes) {
  const std::pair<const char*, const std::optional<std::string>&> single_outputs[] = {
      {"--save-template", o.save_template},
      {"--save-test", o.save_test},
      {"--save-features", o.save_features},
      {"--save-overlay", o.save_overlay},
      {"--json", o.json_path}};
  for (const auto& [option, path] : single_outputs) {
    if (path) {
      std::cerr << option << " writes the result of a single run; a batch writes --jsonl, --csv and --overlay-dir.\n";
      return 2;
    }
  }
  if (o.jsonl && o.csv && *o.jsonl == "-" && *o.csv == "-") {
    std::cerr << "--csv: only one of --jsonl and --csv can write to standard output.\n";
    return 2;
  }
  if (o.resume && (!o.jsonl || *o.jsonl == "-")) {
    std::cerr << "--resume needs --jsonl FILE: the pictures with a line in it are skipped.\n";
    return 2;
  }
  std::string error;
  const std::optional<std::vector<std::string>> pictures = gather_test_pictures(o.tests, o.tests_from, error);
  if (!pictures) {
    std::cerr << error << '\n';
    return 2;
  }
  if (pictures->empty()) {
    std::cerr << "There are no test pictures to run (give --test or --tests-from).\n";
    return 2;
  }
  std::optional<EarlierResults> earlier;
  if (o.resume) {
    earlier = read_earlier_results(*o.jsonl, error);
    if (!earlier) {
      std::cerr << error << '\n';
      return 1;
    }
  }

  std::vector<NamedPath> inputs{{"--template", o.template_path}};
  for (const std::string& p : *pictures) inputs.push_back({"--test", p});
  std::vector<NamedPath> outputs;
  if (o.jsonl && *o.jsonl != "-") outputs.push_back({"--jsonl", *o.jsonl});
  if (o.csv && *o.csv != "-") outputs.push_back({"--csv", *o.csv});
  for (const std::string& p : *pictures)
    if (o.overlay_dir) outputs.push_back({"--overlay-dir", overlay_path(*o.overlay_dir, p)});
  if (const std::optional<std::string> clash = output_clash(inputs, outputs)) {
    std::cerr << *clash << '\n';
    return 2;
  }

  // The pictures still to run, and the seed of the list's first picture:
  // the one given, the one an earlier batch of the file ran with, or the
  // clock's.
  std::vector<std::size_t> todo;
  std::size_t earlier_failures = 0;
  std::optional<uint32_t> seed;
  if (o.seed) seed = uint32_t(*read_whole_number(*o.seed, std::numeric_limits<uint32_t>::max()));
  for (std::size_t i = 0; i < pictures->size(); ++i) {
    const std::string& p = (*pictures)[i];
    if (!earlier || !earlier->seeds.count(p)) {
      todo.push_back(i);
      continue;
    }
    if (earlier->failed.count(p)) ++earlier_failures;
    if (!seed) seed = earlier->seeds.at(p) - uint32_t(i);
  }
  if (!seed) seed = uint32_t(std::time(nullptr));
  std::cerr << "Seed " << *seed << "; test picture i (from 0) runs with seed " << *seed << " + i. "
            << pictures->size() << " test pictures";
  if (todo.size() < pictures->size()) std::cerr << ", " << pictures->size() - todo.size() << " already done";
  std::cerr << ".\n";

  if (o.overlay_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*o.overlay_dir, ec);
    if (ec) {
      std::cerr << "--overlay-dir: cannot create the folder \"" << *o.overlay_dir << "\": " << ec.message() << ".\n";
      return 1;
    }
  }

  // The template, loaded and edge detected once (its loops on --threads);
  // its messages go to standard error as in a single run.
  if (o.threads) set_thread_count(int(*read_whole_number(*o.threads, kThreadMaximum)));
  Session templ;
  set_fields(templ.form(), o);
  {
    RandomSource generator;
    generator.seed(*seed);
    const ScopedRandomSource bound(generator);
    templ.form().open_answers.push_back(o.template_path);
    if (!templ.step([&] { templ.panel().OnLoadTemplate(); }) ||
        !templ.step([&] { templ.panel().OnTemplateEdgeDetect(); }) || templ.doc().m_templatePoints.empty()) {
      return 1;
    }
  }

  // Without a file for them, the lines go to standard output.
  const std::optional<std::string> jsonl = o.jsonl ? o.jsonl : o.csv ? std::nullopt : std::optional<std::string>("-");
  std::FILE* jsonl_file = nullptr;
  std::FILE* csv_file = nullptr;
  if (jsonl && !(jsonl_file = open_output("--jsonl", *jsonl, o.resume))) return 1;
  if (o.csv) {
    std::error_code ec;
    if (o.resume && *o.csv != "-" && !cut_unfinished_line(*o.csv, error)) {
      std::cerr << error << '\n';
      return 1;
    }
    const bool continued = o.resume && *o.csv != "-" && std::filesystem::file_size(*o.csv, ec) > 0 && !ec;
    if (!(csv_file = open_output("--csv", *o.csv, continued))) return 1;
    if (!continued && (std::fputs(kCsvHeader, csv_file) < 0 || std::fflush(csv_file) != 0)) {
      std::cerr << "--csv: cannot write \"" << *o.csv << "\".\n";
      return 1;
    }
  }

#ifdef __GLIBC__
  // Every run allocates and frees the same large rasters and tables. Kept in
  // the process instead of being handed back to the system after each run,
  // they are reused without the page faults and the system's mapping calls,
  // which runs side by side would otherwise wait on.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  BatchProgress progress(std::cerr, ::isatty(STDERR_FILENO) == 1, todo.size());
  BatchWriter writer(jsonl_file, csv_file, progress);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < todo.size(); k = next++) {
      const std::size_t i = todo[k];
      const std::string& p = (*pictures)[i];
      const std::optional<std::string> overlay =
          o.overlay_dir ? std::optional<std::string>(overlay_path(*o.overlay_dir, p)) : std::nullopt;
      if (!writer.submit(k, run_picture(o, boxes, templ, p, *seed + uint32_t(i), overlay))) return;
    }
  };
  // One run at a time uses the pool for its own loops; runs side by side
  // are the pool's work themselves, and their loops then run on the run's
  // own thread (a loop inside a pool job runs inline), which gives the same
  // results.
  int jobs = o.jobs ? int(*read_whole_number(*o.jobs, kThreadMaximum)) : 1;
  if (jobs == 0) jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  jobs = int(std::min<std::size_t>(std::size_t(jobs), std::max<std::size_t>(todo.size(), 1)));
  if (jobs <= 1) {
    work();
  } else {
    load_picture_plugins();  // here, before the runs read and write pictures on the pool's threads
    set_thread_count(jobs);
    parallel_for(0, jobs, 1, [&](int64_t, int64_t) { work(); });
  }
  progress.close();

  bool written = !writer.failed_write();
  for (std::FILE* file : {jsonl_file, csv_file}) {
    if (file && file != stdout && std::fclose(file) != 0) written = false;
  }
  if (!written || (jsonl_file == stdout && std::fflush(stdout) != 0)) {
    std::cerr << "Cannot write the batch's results; the pictures not written can be run again with --resume.\n";
    return 1;
  }
  const std::size_t failures = writer.failures() + earlier_failures;
  std::cerr << pictures->size() << " test pictures: " << pictures->size() - failures << " ok, " << failures
            << " failed.\n";
  return failures == 0 ? 0 : 3;
}

int run(const Options& o) {
  if (!numbers_are_valid(o, std::cerr)) return 2;
  std::vector<BoxArgument> boxes;
  for (const std::string& text : o.boxes) {
    const std::optional<BoxArgument> box = parse_box(text);
    if (!box) {
      std::cerr << "--box: \"" << text << "\" is not L,T,R,B (four integers separated by commas)\n";
      return 2;
    }
    boxes.push_back(*box);
  }
  if (is_batch(o)) return run_batch(o, boxes);
  if (!outputs_are_separate(o, std::cerr)) return 2;
  if (o.threads) set_thread_count(int(*read_whole_number(*o.threads, kThreadMaximum)));

  uint32_t seed = 0;
  if (o.seed) {
    seed = uint32_t(*read_whole_number(*o.seed, std::numeric_limits<uint32_t>::max()));
    random_source().seed(seed);
  } else {
    seed = seed_random_from_clock();
  }

  Session session;
  set_fields(session.form(), o);
  json timings;
  if (!run_commands(session, o, boxes, timings)) return 1;
  if (o.save_overlay && !save_overlay(session.doc(), *o.save_overlay)) return 1;

  const bool json_on_stdout = o.json_path && *o.json_path == "-";
  write_summary(json_on_stdout ? std::cerr : std::cout, session.doc(), seed);
  if (!json_on_stdout && !flushed(std::cout)) {
    std::cerr << "Cannot write the summary to standard output.\n";
    return 1;
  }
  if (o.json_path && !write_report_within_memory(
                         [&] {
                           return write_report(report_json(session.doc(), session.form(), seed, std::move(timings)),
                                               *o.json_path);
                         },
                         std::cerr)) {
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using korvane::Options;
  korvane::hold_closed_standard_streams();
  Options o;
  CLI::App app{
      "Aligns a template picture to a test picture and locates, in the test picture, the features boxed in the "
      "template, by running the workbench's own commands: Load both pictures, Edge Detect & Sample both, Map, "
      "the boxes, Locate Feature(s) (or Reduce Outliers & Update), then the Saves. Every message box goes to "
      "standard error; a warning other than the threshold estimate and Map's success ends the run with a "
      "non-zero status.",
      "korvane-cli"};
  const std::vector<std::string> on_off{"on", "off"};
  app.add_option("--template", o.template_path,
                 "Template picture (PGM, PNG, TIFF, JPEG, BMP, WebP or PPM, recognised by its content)")
      ->required();
  app.add_option("--test", o.tests,
                 "Test picture (PGM, PNG, TIFF, JPEG, BMP, WebP or PPM, recognised by its content); repeat it, or "
                 "give a folder (its pictures, by name), for a batch")
      ->allow_extra_args(false);
  app.add_option("--samples", o.samples, "Number of sampled pixels per picture, as typed into the panel (default 500)");
  app.add_option("--angular-bins", o.angular_bins, "Number of angular bins of the shape contexts (default 10)");
  app.add_option("--radial-bins", o.radial_bins, "Number of radial bins of the shape contexts (default 8)");
  app.add_option("--template-sigma", o.template_sigma, "Smoothing sigma of the template edge detection (default 1.5)");
  app.add_option("--template-threshold", o.template_threshold,
                 "Edge threshold of the template; 0 estimates it (default 12)");
  app.add_option("--test-sigma", o.test_sigma, "Smoothing sigma of the test edge detection (default 1.5)");
  app.add_option("--test-threshold", o.test_threshold, "Edge threshold of the test picture; 0 estimates it (default 12)");
  app.add_option("--template-hysteresis", o.template_hysteresis, "Apply hysteresis to the template edges (default on)")
      ->check(CLI::IsMember(on_off));
  app.add_option("--template-thinning", o.template_thinning, "Apply thinning to the template edges (default on)")
      ->check(CLI::IsMember(on_off));
  app.add_option("--test-hysteresis", o.test_hysteresis, "Apply hysteresis to the test edges (default on)")
      ->check(CLI::IsMember(on_off));
  app.add_option("--test-thinning", o.test_thinning, "Apply thinning to the test edges (default on)")
      ->check(CLI::IsMember(on_off));
  app.add_option("--box", o.boxes,
                 "A feature box L,T,R,B in template picture pixels, clicked as the corners (L, T) and (R, B); "
                 "repeat for more boxes")
      ->allow_extra_args(false);
  app.add_flag("--reduce", o.reduce, "Reduce Outliers & Update instead of Locate Feature(s)");
  app.add_flag("--robust", o.robust,
               "Tick Robust Mapping before Map: align the whole edge maps after the shape-context matching and "
               "locate the features through that map; the report's alignment quality is then the robust map's "
               "(below 0.6 the alignment is doubtful), and it adds each feature's sub-pixel centre and its confidence (the share of its template "
               "edge pixels that land on a compatible test edge; below 0.5 the feature may be misplaced)");
  app.add_option("--seed", o.seed, "Seed of the random generator, 0 to 4294967295 (default: the clock, in seconds)");
  app.add_option("--save-template", o.save_template,
                 "Write the template pane picture as a BMP file, or as PNG when FILE ends in .png");
  app.add_option("--save-test", o.save_test,
                 "Write the test pane picture as a BMP file, or as PNG when FILE ends in .png");
  app.add_option("--save-features", o.save_features,
                 "Write the feature pane picture as a BMP file, or as PNG when FILE ends in .png");
  app.add_option("--save-overlay", o.save_overlay,
                 "Write the result overlay as a PNG file: the test picture in grey with each feature's hull, "
                 "centre cross and box number, and with --robust the alignment quality in the top-left corner");
  app.add_option("--json", o.json_path, "Write the JSON report to FILE, or to standard output with -");
  app.add_option("--threads", o.threads, "Worker threads for the parallel loops, 0 to 256; 0 means one per core");
  app.add_option("--tests-from", o.tests_from,
                 "Batch: read the test pictures from FILE, one path a line (a folder stands for its pictures); "
                 "blank lines and lines starting with # are left out");
  app.add_option("--jsonl", o.jsonl,
                 "Batch: write one JSON line per test picture to FILE (- for standard output, where the lines go "
                 "when neither --jsonl nor --csv is given), in list order as each finishes: path, seed, status, "
                 "message, threshold, quality and the features");
  app.add_option("--csv", o.csv,
                 "Batch: write one CSV row per test picture and feature to FILE: path, status, feature, box, centre, "
                 "sub-pixel centre, points, confidence, quality, message");
  app.add_option("--overlay-dir", o.overlay_dir,
                 "Batch: write each test picture's result overlay (as --save-overlay) into the folder DIR, named "
                 "after the picture with .png");
  app.add_option("--jobs", o.jobs,
                 "Batch: run up to N test pictures side by side, 0 to 256; 0 means one per core (default 1). Each "
                 "picture runs as a single run with --seed S + its index in the list, whatever N is");
  app.add_flag("--resume", o.resume,
               "Batch: skip the test pictures that already have a line in the --jsonl file and append the others' "
               "lines (an unfinished last line is cut off and its picture run again)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (o.tests.empty() && !o.tests_from) return app.exit(CLI::RequiredError("--test"));
  if (o.tests.size() == 1) o.test_path = o.tests.front();
  try {
    return korvane::run(o);
  } catch (const std::bad_alloc&) {
    std::cerr << "There is not enough memory to run korvane-cli.\n";
    return 1;
  }
}
