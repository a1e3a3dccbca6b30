// The control panel's commands: Load, Clear and Save of the pictures, edge
// detection and sampling, Map, and the feature commands.
//
// Every command reads the panel and computes its results into locals first,
// and only then replaces what the document holds, so a refused or failed
// command leaves the workspace exactly as it was.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/command_guard.h"
#include "app/document.h"
#include "app/fields.h"
#include "app/map_budget.h"
#include "app/map_pipeline.h"
#include "app/resource.h"
#include "app/views.h"
#include "core/display.h"
#include "core/image_io.h"
#include "core/memory.h"
#include "edge/edge_detector.h"
#include "picture/picture_writer.h"
#include "features/locate.h"
#include "refine/robust_map.h"
#include "shape/random.h"
#include "shape/sampling.h"

namespace korvane {

namespace {

constexpr const char* kPgmFilter = "PGM Files (*.pgm)|*.pgm||";
constexpr const char* kSaveFilter = "BMP Files (*.bmp)|*.bmp|PNG Files (*.png)|*.png||";
constexpr const char* kLoadImageCaption = "Load image ...";
constexpr const char* kMapCaption = "Map image ...";
constexpr const char* kEdgeCaption = "Edge detection ...";
constexpr const char* kMappedMessage = "Template image mapped to test image.";
constexpr const char* kMappedCaption = "Images are mapped ...";
constexpr const char* kDoubtfulCaption = "Alignment doubtful ...";
constexpr const char* kTemplateShowsNothing =
    "The template pane shows nothing to save. Tick Show Image, Show Edges or Show Sampled Pixels.";
constexpr const char* kTestShowsNothing =
    "The test pane shows nothing to save. Tick Show Image, Show Edges or Show Sampled Pixels.";

template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

// A picture size times 1.25, truncated, as the panes' scrollable size.
int32_t scroll_extent(int32_t size) {
  const double scaled = std::trunc(double(size) * 1.25);
  return int32_t(std::clamp(scaled, double(std::numeric_limits<int32_t>::min()),
                            double(std::numeric_limits<int32_t>::max())));
}

// The fields' allowed ranges. Three points that do not lie on one line are
// the fewest the spline can be fitted through; the upper bounds keep the
// shape contexts' tables (sampled pixels x angular x radial bins per
// picture) and the n x n matrices of the matching and the spline within
// what a workstation holds.
constexpr int32_t kMinSamples = 3;
constexpr int32_t kMaxSamples = 20000;
constexpr int32_t kMaxAngularBins = 64;
constexpr int32_t kMaxRadialBins = 32;

// What is wrong with a sample count, or nothing.
std::string sample_count_problem(int32_t n) {
  const std::string range = " (the number of sampled pixels must be between " + std::to_string(kMinSamples) +
                            " and " + std::to_string(kMaxSamples) + ").";
  if (n < kMinSamples) return "Sample at least " + std::to_string(kMinSamples) + " pixels per picture" + range;
  if (n > kMaxSamples) return "Sample at most " + std::to_string(kMaxSamples) + " pixels per picture" + range;
  return {};
}

// What is wrong with the bin counts, or nothing.
std::string bin_count_problem(int32_t angular, int32_t radial) {
  if (angular < 1 || angular > kMaxAngularBins) {
    return "The number of angular bins must be between 1 and " + std::to_string(kMaxAngularBins) + ".";
  }
  if (radial < 1 || radial > kMaxRadialBins) {
    return "The number of radial bins must be between 1 and " + std::to_string(kMaxRadialBins) + ".";
  }
  return {};
}

// Whether every point lies on one straight line (exact integer test).
bool all_on_one_line(const PointList& points) {
  std::size_t k = 1;
  while (k < points.size() && points[k] == points[0]) ++k;
  if (k >= points.size()) return true;
  const int64_t dx = int64_t(points[k].x) - points[0].x;
  const int64_t dy = int64_t(points[k].y) - points[0].y;
  for (const ImagePoint& p : points) {
    if (dx * (int64_t(p.y) - points[0].y) != dy * (int64_t(p.x) - points[0].x)) return false;
  }
  return true;
}

constexpr FailureTexts kEdgeFailures{kEdgeCaption, "There is not enough memory to detect the edges."};
constexpr FailureTexts kMapFailures{kMapCaption, "There is not enough memory to map the images.", true};
constexpr FailureTexts kLocateFailures{kMapCaption, "There is not enough memory to locate the features."};

// The detector's finished maps as the robust stage reads them: an empty view
// unless they are the whole maps of a detection of the detector's picture.
EdgeRasters finished_rasters(const EdgeDetector& d) {
  const std::size_t pixels = std::size_t(std::max(d.width, 0)) * std::size_t(std::max(d.height, 0));
  const bool complete =
      pixels > 0 && d.edge_map.size() == pixels && d.diff_x.size() == pixels && d.diff_y.size() == pixels;
  return complete ? d.rasters() : EdgeRasters{};
}

// Map's memory check before any work: a warning under Map's caption when the
// estimate for the input's lists, bin counts and mode is beyond the memory
// available. True when Map may run.
bool map_fits_in_memory(FormHost& form, const MapInput& input) {
  MapSize size;
  size.template_points = int64_t(input.template_points->size());
  size.test_points = int64_t(input.test_points->size());
  size.radial_bins = input.radial_bins;
  size.angular_bins = input.angular_bins;
  size.robust = input.robust;
  const std::string refusal = map_memory_refusal(size, available_memory());
  if (refusal.empty()) return true;
  form.message_box(refusal, kMapCaption, MessageKind::Warning);
  return false;
}

}  // namespace

// The document fields, controls and texts of one picture.
struct CControlView::Picture {
  EdgeDetector& detector;
  PointList& points;
  std::unique_ptr<DisplayBuffer>& display;
  int32_t& width;
  int32_t& height;
  std::string& current;
  bool is_template;
  int hysteresis, thinning, sigma, threshold, show_image, show_edges, show_points, edge_button;
  const char* load_caption;
  const char* estimate_format;

  // The button and the five option boxes that follow whether it is loaded.
  int options(int k) const {
    const int ids[] = {edge_button, hysteresis, thinning, show_image, show_edges, show_points};
    return ids[k];
  }
};

CControlView::Picture CControlView::template_picture() const {
  CKorvaneDoc& d = document();
  return {d.m_templateDetector,
          d.m_templatePoints,
          d.m_templateDisplay,
          d.m_templateWidth,
          d.m_templateHeight,
          d.m_templateCurrent,
          true,
          IDC_TEMPLATE_HYSTERESIS,
          IDC_TEMPLATE_THINNING,
          IDC_TEMPLATE_SIGMA,
          IDC_TEMPLATE_THRESHOLD,
          IDC_TEMPLATE_SHOW_IMAGE,
          IDC_TEMPLATE_SHOW_EDGES,
          IDC_TEMPLATE_SHOW_POINTS,
          IDC_TEMPLATE_EDGE_DETECT,
          "Load template image ...",
          "Template view threshold estimated to be %s."};
}

CControlView::Picture CControlView::test_picture() const {
  CKorvaneDoc& d = document();
  return {d.m_testDetector,
          d.m_testPoints,
          d.m_testDisplay,
          d.m_testWidth,
          d.m_testHeight,
          d.m_testCurrent,
          false,
          IDC_TEST_HYSTERESIS,
          IDC_TEST_THINNING,
          IDC_TEST_SIGMA,
          IDC_TEST_THRESHOLD,
          IDC_TEST_SHOW_IMAGE,
          IDC_TEST_SHOW_EDGES,
          IDC_TEST_SHOW_POINTS,
          IDC_TEST_EDGE_DETECT,
          "Load test image ...",
          "Test view threshold estimated to be %s."};
}

CView* CControlView::picture_pane(const Picture& p) const {
  return p.is_template ? static_cast<CView*>(document().FindView<CLeftImageView>())
                       : static_cast<CView*>(document().FindView<CRightImageView>());
}

CControlView::CControlView(CKorvaneDoc& document, PaneHost& host, FormHost& form)
    : CView(document, host), form_(form) {}

void CControlView::OnInitialUpdate() {
  form_.set_text(IDC_SAMPLED_PIXELS, "500");
  form_.set_text(IDC_ANGULAR_BINS, "10");
  form_.set_text(IDC_RADIAL_BINS, "8");
  form_.set_text(IDC_TEMPLATE_SIGMA, "1.5");
  form_.set_text(IDC_TEMPLATE_THRESHOLD, "12");
  form_.set_text(IDC_TEST_SIGMA, "1.5");
  form_.set_text(IDC_TEST_THRESHOLD, "12");
  disable_options(template_picture());
  disable_options(test_picture());
  form_.set_checked(IDC_GROUP_POINTS, true);
  form_.set_checked(IDC_ROBUST_MAPPING, false);
}

void CControlView::OnDraw(Canvas&) {
  // The form's controls draw themselves.
}

bool CControlView::OnCommand(int id) {
  switch (id) {
    case IDC_LOAD_TEMPLATE: OnLoadTemplate(); return true;
    case IDC_LOAD_TEST: OnLoadTest(); return true;
    case IDC_CLEAR_TEMPLATE: OnClearTemplate(); return true;
    case IDC_CLEAR_TEST: OnClearTest(); return true;
    case ID_SAVE_TEMPLATE_IMAGE: OnSaveTemplateImage(); return true;
    case ID_SAVE_TEST_IMAGE: OnSaveTestImage(); return true;
    case ID_SAVE_FEATURE_IMAGE: OnSaveFeatureImage(); return true;
    case IDC_TEMPLATE_EDGE_DETECT: OnTemplateEdgeDetect(); return true;
    case IDC_TEST_EDGE_DETECT: OnTestEdgeDetect(); return true;
    case IDC_TEMPLATE_HYSTERESIS:
    case IDC_TEMPLATE_THINNING:
    case IDC_TEMPLATE_SHOW_IMAGE:
    case IDC_TEMPLATE_SHOW_EDGES:
    case IDC_TEMPLATE_SHOW_POINTS: OnTemplateOption(); return true;
    case IDC_TEST_HYSTERESIS:
    case IDC_TEST_THINNING:
    case IDC_TEST_SHOW_IMAGE:
    case IDC_TEST_SHOW_EDGES:
    case IDC_TEST_SHOW_POINTS: OnTestOption(); return true;
    case IDC_MAP: OnMap(); return true;
    case IDC_ERASE_BOXES: OnEraseBoxes(); return true;
    case IDC_LOCATE_FEATURES: OnLocateFeatures(); return true;
    case IDC_REDUCE_OUTLIERS: OnReduceOutliers(); return true;
    case IDC_CLEAR_MAP: OnClearMap(); return true;
    case IDC_GROUP_POINTS: OnGroupPoints(); return true;
    case IDC_ROBUST_MAPPING: return true;  // read by Map when it runs
    default: return false;
  }
}

// ---- Load and Clear ------------------------------------------------------

void CControlView::disable_options(const Picture& p) {
  for (int k = 0; k < 6; ++k) form_.set_enabled(p.options(k), false);
  for (int k = 1; k < 6; ++k) form_.set_checked(p.options(k), true);
}

void CControlView::load_picture(const Picture& p) {
  const std::optional<std::string> path = form_.open_file_dialog(kPgmFilter);
  if (!path) return;

  int32_t width = 0;
  int32_t height = 0;
  std::string reason;
  std::optional<GreyImage> image;
  std::unique_ptr<DisplayBuffer> picture;
  try {
    image = read_pgm(*path, width, height, &reason);
    if (image) picture = std::make_unique<DisplayBuffer>(display_grey(image->data(), int64_t(width) * height));
  } catch (const std::bad_alloc&) {
    image.reset();
    reason = "There is not enough memory for the picture.";
  }
  if (!image) {
    form_.message_box("Cannot read the picture \"" + file_name_of(*path) + "\": " + reason, p.load_caption,
                      MessageKind::Error);
    return;
  }

  CKorvaneDoc& doc = document();
  p.detector.set_image(std::move(*image), width, height);
  p.display = std::move(picture);
  release(p.points);
  if (p.is_template) forget_boxes();
  p.width = width;
  p.height = height;
  p.current = "   (Current image: " + file_name_of(*path) + ")";
  doc.m_mapped = false;
  forget_map_and_features();
  if (CView* pane = picture_pane(p)) {
    pane->host().repaint();
    pane->host().set_scroll_size(scroll_extent(width), scroll_extent(height));
  }
  for (int k = 0; k < 6; ++k) form_.set_enabled(p.options(k), true);
}

void CControlView::clear_picture(const Picture& p) {
  CKorvaneDoc& doc = document();
  p.detector.release();
  p.display.reset();
  release(p.points);
  if (p.is_template) forget_boxes();
  p.current.clear();
  doc.m_mapped = false;
  forget_map_and_features();
  if (CView* pane = picture_pane(p)) {
    pane->host().repaint();
    pane->host().set_scroll_size(100, 100);
  }
  disable_options(p);
}

// A new or cleared picture ends the old pair's results: the map's and the
// located features, and the feature pane shows none of them any more.
void CControlView::forget_map_and_features() {
  CKorvaneDoc& doc = document();
  doc.m_robustMapped = false;
  doc.m_robustMap = RobustMap();
  doc.m_quality = 0;
  release(doc.m_matchedTestPoints);
  doc.m_featureDisplay.reset();
  release(doc.m_featureCentres);
  release(doc.m_featureCentresSubpixel);
  release(doc.m_featureFound);
  release(doc.m_featureHulls);
  release(doc.m_featurePoints);
  if (CView* pane = doc.FindView<CFeatureView>()) {
    pane->host().repaint();
    pane->host().set_scroll_size(100, 100);
  }
}

void CControlView::OnLoadTemplate() { load_picture(template_picture()); }
void CControlView::OnLoadTest() { load_picture(test_picture()); }
void CControlView::OnClearTemplate() { clear_picture(template_picture()); }
void CControlView::OnClearTest() { clear_picture(test_picture()); }

// ---- Save ----------------------------------------------------------------

void CControlView::save_picture(const std::unique_ptr<DisplayBuffer>& picture, int32_t width, int32_t height,
                                const char* missing, const char* caption, bool loaded,
                                const char* nothing_shown) {
  if (!loaded) {
    form_.message_box(missing, caption, MessageKind::Warning);
    return;
  }
  // A loaded picture whose Show boxes are all unticked has no pane picture.
  if (!picture) {
    form_.message_box(nothing_shown, "Save image ...", MessageKind::Warning);
    return;
  }
  const std::optional<std::string> path = form_.save_file_dialog(kSaveFilter);
  if (!path) return;
  bool written = false;
  try {
    // A name ending in ".png" asks for PNG; every other name gets BMP.
    written = is_png_name(*path) ? write_png(*path, *picture, width, height)
                                 : write_bmp(*path, *picture, width, height);
  } catch (const std::bad_alloc&) {
    written = false;
  }
  if (!written) form_.message_box("Cannot write the picture \"" + *path + "\".", "Save image ...", MessageKind::Error);
}

void CControlView::OnSaveTemplateImage() {
  const CKorvaneDoc& d = document();
  save_picture(d.m_templateDisplay, d.m_templateWidth, d.m_templateHeight, "Template image has not been loaded.",
               "Load template image ...", d.template_loaded(), kTemplateShowsNothing);
}

void CControlView::OnSaveTestImage() {
  const CKorvaneDoc& d = document();
  save_picture(d.m_testDisplay, d.m_testWidth, d.m_testHeight, "Test image has not been loaded.",
               "Load test image ...", d.test_loaded(), kTestShowsNothing);
}

void CControlView::OnSaveFeatureImage() {
  const CKorvaneDoc& d = document();
  save_picture(d.m_featureDisplay, d.m_featureWidth, d.m_featureHeight, "Features have not been located.",
               "Features not located ...", bool(d.m_featureDisplay), "");
}

// ---- Edge detection ------------------------------------------------------

bool CControlView::edge_command(const Picture& p, bool sampling) {
  const double sigma = parse_decimal_field(form_.text(p.sigma));
  const int32_t threshold_read = parse_digits_field(form_.text(p.threshold));
  const int32_t n = parse_digits_field(form_.text(IDC_SAMPLED_PIXELS));
  const bool hysteresis = form_.checked(p.hysteresis);
  const bool thinning = form_.checked(p.thinning);
  const bool show_image = form_.checked(p.show_image);
  const bool show_edges = form_.checked(p.show_edges);
  const bool show_points = form_.checked(p.show_points);

  // The controls are enabled only while the picture is loaded; a detector
  // without an image has nothing to work on.
  if (p.detector.image.empty() || p.detector.width <= 0 || p.detector.height <= 0) return false;
  if (!(sigma > 0)) {
    form_.message_box("Sigma must be a number greater than 0.", kEdgeCaption, MessageKind::Warning);
    return false;
  }
  if (sampling && refuse_sample_count(n)) return false;

  // The detection runs on a working detector holding a copy of the picture,
  // so a refused sigma or a failure leaves the document's detector intact.
  const int32_t width = p.detector.width;
  const int32_t height = p.detector.height;
  int32_t threshold = threshold_read;
  std::optional<EdgeDetector> work;
  PointList sampled;
  std::unique_ptr<DisplayBuffer> picture;
  std::optional<int64_t> too_few_edges;  // the edge pixels found, when fewer than n
  const bool done = run_guarded(form_, kEdgeFailures, [&] {
    work.emplace(p.detector.image, width, height);
    const std::vector<uint8_t>& edges = run_edge_detector(*work, hysteresis, thinning, sigma, threshold);
    if (sampling && !sample_edge_points(sampled, edges.data(), width, height, n)) {
      too_few_edges = int64_t(std::count_if(edges.begin(), edges.end(), [](uint8_t e) { return e != 0; }));
    }
    compose_display(picture, work->image.data(), edges.data(), sampling ? sampled : p.points, width, height,
                    show_image, show_edges, show_points);
  });
  if (!done) return false;

  if (threshold_read == 0) {
    const std::string estimate = std::to_string(threshold);
    form_.set_text(p.threshold, estimate);
    std::string message = p.estimate_format;
    message.replace(message.find("%s"), 2, estimate);
    form_.message_box(message, "Threshold estimation ...", MessageKind::Information);
  }

  p.detector = std::move(*work);
  if (sampling) p.points = std::move(sampled);
  p.display = std::move(picture);
  if (CView* pane = picture_pane(p)) pane->host().repaint();
  if (too_few_edges) report_too_few_edges(p, *too_few_edges, n);
  return true;
}

// The detection is kept and shown (its edges help to choose a threshold);
// only the sampled list stays empty.
void CControlView::report_too_few_edges(const Picture& p, int64_t found, int32_t n) {
  const std::string message = "Only " + std::to_string(found) + (found == 1 ? " edge pixel was" : " edge pixels were") +
                              " found in the " + (p.is_template ? "template" : "test") + " image, fewer than the " +
                              std::to_string(n) +
                              " to sample. Lower the threshold (0 estimates it) or the number of sampled pixels.";
  form_.message_box(message, kEdgeCaption, MessageKind::Warning);
}

void CControlView::OnTemplateEdgeDetect() {
  if (edge_command(template_picture(), true)) document().m_mapped = false;
}

void CControlView::OnTestEdgeDetect() {
  if (edge_command(test_picture(), true)) document().m_mapped = false;
}

void CControlView::OnTemplateOption() { edge_command(template_picture(), false); }
void CControlView::OnTestOption() { edge_command(test_picture(), false); }

// ---- Map -----------------------------------------------------------------

void CControlView::OnMap() {
  CKorvaneDoc& doc = document();
  auto refuse = [this](const char* message) { form_.message_box(message, kLoadImageCaption, MessageKind::Warning); };
  if (!doc.template_loaded()) return refuse("Template image not loaded.");
  if (!doc.test_loaded()) return refuse("Test image not loaded.");
  if (doc.m_templatePoints.empty()) return refuse("Template image not edge detected.");
  if (doc.m_testPoints.empty()) return refuse("Test image not edge detected.");
  // Every template point needs a test partner of its own.
  if (doc.m_testPoints.size() < doc.m_templatePoints.size()) {
    return refuse(
        "The test image has fewer sampled points than the template image. Sample both images with the same "
        "number of pixels.");
  }

  MapInput input;
  input.template_points = &doc.m_templatePoints;
  input.test_points = &doc.m_testPoints;
  input.angular_bins = parse_leading_integer(form_.text(IDC_ANGULAR_BINS));
  input.radial_bins = parse_leading_integer(form_.text(IDC_RADIAL_BINS));
  if (refuse_map_fields(input.angular_bins, input.radial_bins)) return;
  input.robust = form_.checked(IDC_ROBUST_MAPPING);
  input.template_rasters = finished_rasters(doc.m_templateDetector);
  input.test_rasters = finished_rasters(doc.m_testDetector);
  input.template_grey = {doc.m_templateDetector.image.data(), doc.m_templateDetector.width,
                         doc.m_templateDetector.height};
  input.test_grey = {doc.m_testDetector.image.data(), doc.m_testDetector.width, doc.m_testDetector.height};
  // The program's generator, continued after the sampling draws.
  input.random_int = [](int32_t a, int32_t b) { return random_int(a, b); };
  if (!map_fits_in_memory(form_, input)) return;

  // The results stay in a local, which replaces the document's only when
  // every stage has succeeded.
  std::optional<MapResult> result;
  const auto progress = [this](MapStage stage) {
    constexpr int kPositions[] = {25, 75, 90};  // Matching, Fitting, Robust
    form_.set_progress(IDC_PROGRESS, kPositions[int(stage)]);
  };
  const auto reset_progress = [this] { form_.set_progress(IDC_PROGRESS, 0); };
  if (!run_guarded(form_, kMapFailures, [&] { result.emplace(map_pictures(input, progress)); }, reset_progress)) {
    return;
  }

  const bool robust = result->robust.has_value();
  doc.m_spline = std::move(result->spline);
  doc.m_matchedTestPoints = std::move(result->matched_test);
  doc.m_robustMapped = robust;
  doc.m_quality = robust ? result->robust->quality() : 0;
  doc.m_robustMap = robust ? std::move(*result->robust) : RobustMap{};
  doc.m_mapped = true;
  form_.set_progress(IDC_PROGRESS, 100);
  if (robust) {
    const bool doubtful = doc.m_robustMap.doubtful();
    form_.message_box(robust_map_message(doc.m_quality, doubtful), doubtful ? kDoubtfulCaption : kMappedCaption,
                      MessageKind::Outcome);
  } else {
    form_.message_box(kMappedMessage, kMappedCaption, MessageKind::Outcome);
  }
  form_.set_progress(IDC_PROGRESS, 0);
}

// ---- Field checks --------------------------------------------------------

bool CControlView::refuse_sample_count(int32_t n) {
  const std::string problem = sample_count_problem(n);
  if (!problem.empty()) form_.message_box(problem, kEdgeCaption, MessageKind::Warning);
  return !problem.empty();
}

bool CControlView::refuse_map_fields(int32_t angular_bins, int32_t radial_bins) {
  std::string problem = bin_count_problem(angular_bins, radial_bins);
  if (problem.empty() && all_on_one_line(document().m_templatePoints)) {
    problem = "The sampled template points all lie on one line; the spline cannot be fitted.";
  }
  if (!problem.empty()) form_.message_box(problem, kMapCaption, MessageKind::Warning);
  return !problem.empty();
}

std::string robust_map_message(double quality, bool doubtful) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.2f", quality);
  std::string message = std::string(kMappedMessage) + "\nAlignment quality: " + figure;
  if (doubtful) message += "\nThe alignment is doubtful: check the located features.";
  return message;
}

// ---- Feature commands ----------------------------------------------------

void CControlView::locate(bool reduce) {
  CKorvaneDoc& doc = document();
  if (!doc.m_mapped) return form_.message_box("Images have not been mapped.", kMapCaption, MessageKind::Warning);
  if (!run_guarded(form_, kLocateFailures, [&] { locate_features(doc, reduce); })) return;
  if (CView* pane = doc.FindView<CFeatureView>()) {
    pane->host().repaint();
    pane->host().set_scroll_size(scroll_extent(doc.m_featureWidth), scroll_extent(doc.m_featureHeight));
  }
  report_empty_boxes();
}

// One notice naming every box that located nothing, a line each: a box that
// holds no sampled template point, or (Reduce) whose points were all taken
// as outliers.
void CControlView::report_empty_boxes() {
  const CKorvaneDoc& doc = document();
  std::string message;
  for (std::size_t k = 0; k < doc.m_featureFound.size() && k < doc.m_boxes.size(); ++k) {
    if (doc.m_featureFound[k]) continue;
    const bool held_none = points_in_box(doc.m_templatePoints, doc.m_boxes[k]).empty();
    if (!message.empty()) message += '\n';
    message += "Box " + std::to_string(k + 1) +
               (held_none ? " holds no sampled template points" : " keeps no points after outlier reduction") +
               "; nothing was located for it.";
  }
  if (!message.empty()) form_.message_box(message, kMapCaption, MessageKind::Information);
}

void CControlView::OnLocateFeatures() { locate(false); }
void CControlView::OnReduceOutliers() { locate(true); }

void CControlView::OnGroupPoints() {
  CKorvaneDoc& doc = document();
  if (!doc.m_featureDisplay) {
    return form_.message_box("Feature(s) not located.", "No features ...", MessageKind::Warning);
  }
  doc.m_groupPoints = form_.checked(IDC_GROUP_POINTS);
  if (CView* pane = doc.FindView<CFeatureView>()) pane->host().repaint();
}

// The boxes and the corner of a box being drawn.
void CControlView::forget_boxes() {
  release(document().m_boxes);
  document().cancel_pending_corner();
}

void CControlView::OnEraseBoxes() {
  CKorvaneDoc& doc = document();
  forget_boxes();
  release(doc.m_featureHulls);
  release(doc.m_featurePoints);
  if (CView* pane = doc.FindView<CLeftImageView>()) pane->host().repaint();
}

void CControlView::OnClearMap() {
  CKorvaneDoc& doc = document();
  doc.m_featureDisplay.reset();
  release(doc.m_featureHulls);
  release(doc.m_featurePoints);
  if (CView* pane = doc.FindView<CFeatureView>()) {
    pane->host().repaint();
    pane->host().set_scroll_size(100, 100);
  }
}

}  // namespace korvane
