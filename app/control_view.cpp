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
#include "app/picture_budget.h"
#include "app/panel_layout.h"
#include "app/resource.h"
#include "app/views.h"
#include "core/display.h"
#include "core/image_io.h"
#include "core/memory.h"
#include "core/text.h"
#include "edge/edge_detector.h"
#include "picture/picture_loader.h"
#include "picture/picture_writer.h"
#include "features/locate.h"
#include "refine/robust_map.h"
#include "shape/random.h"
#include "shape/sampling.h"

namespace korvane {

namespace {

constexpr const char* kPictureFilter =
    "Pictures (*.pgm *.png *.tif *.tiff *.jpg *.jpeg *.bmp *.webp *.ppm)|*.pgm;*.png;*.tif;*.tiff;*.jpg;*.jpeg;*.bmp;"
    "*.webp;*.ppm|PGM Files (*.pgm)|*.pgm||";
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

// Whether the id is one of the panel's controls or Save commands.
bool handles_command(int id) {
  if (id == ID_SAVE_TEMPLATE_IMAGE || id == ID_SAVE_TEST_IMAGE || id == ID_SAVE_FEATURE_IMAGE) return true;
  return std::any_of(panel_controls().begin(), panel_controls().end(), [id](const ControlSpec& c) {
    return c.id == id && (c.kind == ControlKind::Button || c.kind == ControlKind::CheckBox);
  });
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

// A picture as the memory checks see it.
HeldPicture held(const EdgeDetector& d) {
  return d.image.empty() ? HeldPicture{} : HeldPicture{d.width, d.height, !d.edge_map.empty()};
}

// The robust stage's own memory, which grows with the pictures' pixels:
// a warning under Map's caption when it is beyond the memory available.
bool robust_fits_in_memory(FormHost& form, const MapInput& input) {
  if (!input.robust) return true;
  const EdgeRasters& t = input.template_rasters;
  const EdgeRasters& s = input.test_rasters;
  const std::optional<std::string> shortage =
      robust_memory_shortage({t.width, t.height, true}, {s.width, s.height, true}, available_memory());
  if (shortage) form.message_box(*shortage, kMapCaption, MessageKind::Warning);
  return !shortage;
}

// Load's memory check once the picture's size is known: a warning under the
// Load's caption when the picture's detection, with the other picture's when
// that is still to come, is beyond the memory available. True when the
// template (is_template) or test picture may be taken.
bool load_fits_in_memory(FormHost& form, const char* caption, int32_t width, int32_t height, const CKorvaneDoc& doc,
                         bool is_template) {
  const EdgeDetector& other = is_template ? doc.m_testDetector : doc.m_templateDetector;
  const std::optional<std::string> shortage =
      load_memory_shortage(width, height, held(other), is_template ? "test" : "template", available_memory());
  if (shortage) form.message_box(*shortage, caption, MessageKind::Warning);
  return !shortage;
}

// Edge Detect & Sample's memory check before any work, under its caption.
bool detection_fits_in_memory(FormHost& form, int32_t width, int32_t height) {
  const std::optional<std::string> shortage = detection_memory_shortage(width, height, available_memory());
  if (shortage) form.message_box(*shortage, kEdgeCaption, MessageKind::Warning);
  return !shortage;
}

// Map's memory check before any work: a warning under Map's caption when the
// robust stage's pixels (in Robust Mapping) or the estimate for the input's
// lists, bin counts and mode is beyond the memory available. True when Map
// may run.
bool map_fits_in_memory(FormHost& form, const MapInput& input) {
  if (!robust_fits_in_memory(form, input)) return false;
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

std::string bin_count_problem(int32_t angular, int32_t radial) {
  if (angular < 1 || angular > kMaxAngularBins) {
    return "The number of angular bins must be between 1 and " + std::to_string(kMaxAngularBins) + ".";
  }
  if (radial < 1 || radial > kMaxRadialBins) {
    return "The number of radial bins must be between 1 and " + std::to_string(kMaxRadialBins) + ".";
  }
  return {};
}

// The document fields, controls and texts of one picture.
struct CControlView::Picture {
  EdgeDetector& detector;
  PointList& points;
  std::unique_ptr<PanePicture>& display;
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
  form_.set_enabled(IDC_CANCEL_WORK, false);
  form_.set_checked(IDC_GROUP_POINTS, true);
  form_.set_checked(IDC_ROBUST_MAPPING, false);
  form_.set_status_text("");
}

void CControlView::OnDraw(Canvas&) {
  // The form's controls draw themselves.
}

bool CControlView::OnCommand(int id) {
  if (id == IDC_CANCEL_WORK) {
    form_.cancel_work();
    return true;
  }
  // While work runs every other command of the panel waits for its end.
  if (document().m_working) return handles_command(id);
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

// ---- Work off the user-interface thread ----------------------------------

// While the work runs the document is marked as working: the panel's
// commands and the box clicks are refused until its commit has run.
void CControlView::start_work(Work work) {
  CKorvaneDoc& doc = document();
  doc.m_working = true;
  Work marked;
  marked.cancellable = work.cancellable;
  marked.run = std::move(work.run);
  marked.commit = [&doc, commit = std::move(work.commit)](std::exception_ptr failure) {
    doc.m_working = false;
    commit(failure);
  };
  form_.run_work(std::move(marked));
}

// ---- Load and Clear ------------------------------------------------------

void CControlView::disable_options(const Picture& p) {
  for (int k = 0; k < 6; ++k) form_.set_enabled(p.options(k), false);
  for (int k = 1; k < 6; ++k) form_.set_checked(p.options(k), true);
}

void CControlView::load_picture(const Picture& p) {
  const std::optional<std::string> path = form_.open_file_dialog(kPictureFilter);
  if (!path) return;

  int32_t width = 0;
  int32_t height = 0;
  std::string reason;
  std::optional<GreyImage> image;
  SharedPicture shared;
  std::unique_ptr<PanePicture> picture;
  try {
    image = korvane::load_picture(*path, width, height, &reason);
    // The pane shows the picture itself: nothing is drawn over it yet.
    if (image) {
      shared = std::move(*image);
      picture =
          std::make_unique<PanePicture>(shared, Raster<uint8_t>(), std::vector<int64_t>(), int64_t(width) * height);
    }
  } catch (const std::bad_alloc&) {
    image.reset();
    reason = "There is not enough memory for the picture.";
  }
  if (!image) {
    form_.message_box("Cannot read the picture \"" + file_name_of(*path) + "\": " + reason, p.load_caption,
                      MessageKind::Error);
    return;
  }
  if (!load_fits_in_memory(form_, p.load_caption, width, height, document(), p.is_template)) return;

  CKorvaneDoc& doc = document();
  p.detector.set_image(std::move(shared), width, height);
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
  doc.m_hasQuality = false;
  form_.set_status_text("");
  release(doc.m_matchedTestPoints);
  doc.m_featureDisplay.reset();
  release(doc.m_featureCentres);
  release(doc.m_featureCentresSubpixel);
  release(doc.m_featureFound);
  release(doc.m_featureConfidence);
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

void CControlView::save_picture(const std::unique_ptr<PanePicture>& picture, int32_t width, int32_t height,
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
    // A name ending in ".png" asks for PNG; every other name gets BMP. The
    // files hold the pane's words.
    const DisplayBuffer words = picture->words();
    written = is_png_name(*path) ? write_png(*path, words, width, height) : write_bmp(*path, words, width, height);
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

void CControlView::edge_command(const Picture& p, bool sampling) {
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
  if (p.detector.image.empty() || p.detector.width <= 0 || p.detector.height <= 0) return;
  if (!(sigma > 0)) {
    form_.message_box("Sigma must be a number greater than 0.", kEdgeCaption, MessageKind::Warning);
    return;
  }
  if (sampling && refuse_sample_count(n)) return;
  if (!detection_fits_in_memory(form_, p.detector.width, p.detector.height)) return;

  // The detection runs while the window stays live, and nothing but this
  // work touches the detector's rasters until the commit. A re-run works in
  // place on the document's detector, reusing its rasters (sigma is checked
  // and every raster sized before anything is overwritten); a first run works
  // on a working detector of its own, so a refused sigma or a failure leaves
  // the document's detector intact. That detector shares the document's
  // picture (a SharedPicture, which no one can write) instead of copying it.
  //
  // The pane may repaint from its picture while the work runs, so the new
  // pane picture is composed by the commit, on the user-interface thread,
  // in the old one's edge bits when they have the picture's size (kept
  // between re-runs) or else in edge bits the work allocates, where a lack
  // of memory is reported as the work's failure. The commit allocates only
  // the picture object and its list of point pixels, and the pane never
  // holds two sets of edge bits.
  const int64_t pixels = int64_t(p.detector.width) * p.detector.height;
  const bool reuse_bits =
      p.display && int64_t(p.display->edge_bits().size()) == PanePicture::edge_bytes(pixels) && pixels > 0;
  struct Results {
    int32_t threshold = 0;
    std::optional<EdgeDetector> work;
    PointList sampled;
    Raster<uint8_t> edge_bits;  // storage for the new pane's edges, when the old pane has none to reuse
    std::optional<int64_t> too_few_edges;  // the edge pixels found, when fewer than n
  };
  auto results = std::make_shared<Results>();
  results->threshold = threshold_read;
  EdgeDetector* target = &p.detector;
  Work work;
  work.run = [=](WorkProgress&) {
    Results& r = *results;
    const int32_t width = target->width;
    const int32_t height = target->height;
    EdgeDetector* detector = target;
    if (!target->prepare_rerun(sigma, hysteresis, thinning)) {
      r.work.emplace(target->image, width, height);
      detector = &*r.work;
    }
    const auto& edges = run_edge_detector(*detector, hysteresis, thinning, sigma, r.threshold);
    if (sampling && !sample_edge_points(r.sampled, edges.data(), width, height, n)) {
      r.too_few_edges = int64_t(std::count_if(edges.begin(), edges.end(), [](uint8_t e) { return e != 0; }));
    }
    // Only allocated here; the composition is the first to write it.
    if (show_edges && !reuse_bits) r.edge_bits.resize(std::size_t(PanePicture::edge_bytes(pixels)));
  };
  work.commit = [this, p, sampling, n, threshold_read, results, reuse_bits, show_image, show_edges,
                 show_points](std::exception_ptr failure) {
    if (!run_guarded(form_, kEdgeFailures, [&] { rethrow_failure(failure); })) return;
    Results& r = *results;
    if (threshold_read == 0) {
      const std::string estimate = std::to_string(r.threshold);
      form_.set_text(p.threshold, estimate);
      std::string message = p.estimate_format;
      message.replace(message.find("%s"), 2, estimate);
      form_.message_box(message, "Threshold estimation ...", MessageKind::Information);
    }

    if (r.work) p.detector = std::move(*r.work);
    if (sampling) p.points = std::move(r.sampled);
    // Without sampling the pane shows the document's sampled points.
    Raster<uint8_t> storage = reuse_bits && p.display ? p.display->take_edge_bits() : std::move(r.edge_bits);
    p.display = compose_pane(std::move(storage), p.detector.image, p.detector.edge_map.data(), p.points,
                             p.detector.width, p.detector.height, show_image, show_edges, show_points);
    // New sampled points end the old map.
    if (sampling) {
      document().m_mapped = false;
      form_.set_status_text("");
    }
    if (CView* pane = picture_pane(p)) pane->host().repaint();
    if (r.too_few_edges) report_too_few_edges(p, *r.too_few_edges, n, r.threshold);
  };
  start_work(std::move(work));
}

// The detection is kept and shown (its edges help to choose a threshold);
// only the sampled list stays empty. With Robust Mapping ticked and a
// threshold other than the estimate, Map will detect both pictures again
// with the estimate, so this is only a notice then.
void CControlView::report_too_few_edges(const Picture& p, int64_t found, int32_t n, int32_t threshold) {
  std::string message = "Only " + std::to_string(found) + (found == 1 ? " edge pixel was" : " edge pixels were") +
                        " found in the " + (p.is_template ? "template" : "test") + " image, fewer than the " +
                        std::to_string(n) + " to sample.";
  if (form_.checked(IDC_ROBUST_MAPPING) && threshold != p.detector.estimate_threshold()) {
    message += " Robust Mapping is ticked: Map will detect both images again with the estimated threshold.";
    form_.message_box(message, kEdgeCaption, MessageKind::Information);
    return;
  }
  message += " Lower the threshold (0 estimates it) or the number of sampled pixels.";
  form_.message_box(message, kEdgeCaption, MessageKind::Warning);
}

// Robust Mapping's fallback for low-contrast pictures, before Map matches
// them: when a picture was detected at a threshold other than the estimate
// and has fewer edge pixels than the number to sample (its sampled list is
// empty), both pictures are detected again with the estimated threshold, the
// generator starts over from the run's seed and both are sampled, template
// first, exactly as Edge Detect & Sample with threshold 0 on both would have
// done. The estimates go into the threshold fields, with a notice per
// picture. True when Map may go on (with or without the fallback); false
// when it refused, the workspace left as it was.
bool CControlView::low_contrast_fallback() {
  CKorvaneDoc& doc = document();
  const Picture pictures[2] = {template_picture(), test_picture()};
  const int32_t n = parse_digits_field(form_.text(IDC_SAMPLED_PIXELS));
  struct Before {
    int64_t edges = 0;
    int32_t threshold = 0;
    bool short_of_edges = false;
  };
  Before before[2];
  bool needed = false;
  for (int k = 0; k < 2; ++k) {
    const Picture& p = pictures[k];
    const EdgeDetector& d = p.detector;
    before[k].threshold = parse_digits_field(form_.text(p.threshold));
    if (!finished_rasters(d).edges) continue;
    before[k].edges = int64_t(std::count_if(d.edge_map.begin(), d.edge_map.end(), [](uint8_t e) { return e != 0; }));
    before[k].short_of_edges = p.points.empty() && before[k].edges < n && before[k].threshold != 0 &&
                               before[k].threshold != d.estimate_threshold();
    needed = needed || before[k].short_of_edges;
  }
  // Both pictures need a detection of their own to be detected again.
  if (!needed || !finished_rasters(pictures[0].detector).edges || !finished_rasters(pictures[1].detector).edges) {
    return true;
  }
  if (refuse_sample_count(n)) return false;

  struct After {
    std::optional<EdgeDetector> work;
    int32_t threshold = 0;
    int64_t edges = 0;
    PointList sampled;
    bool enough = false;
    std::unique_ptr<PanePicture> display;
  };
  After after[2];
  for (int k = 0; k < 2; ++k) {
    const Picture& p = pictures[k];
    const double sigma = parse_decimal_field(form_.text(p.sigma));
    if (!(sigma > 0)) {
      form_.message_box("Sigma must be a number greater than 0.", kEdgeCaption, MessageKind::Warning);
      return false;
    }
  }
  const bool done = run_guarded(form_, kEdgeFailures, [&] {
    for (int k = 0; k < 2; ++k) {
      const Picture& p = pictures[k];
      After& a = after[k];
      a.work.emplace(p.detector.image, p.detector.width, p.detector.height);
      const auto& edges = run_edge_detector(*a.work, form_.checked(p.hysteresis),
                                                            form_.checked(p.thinning),
                                                            parse_decimal_field(form_.text(p.sigma)), a.threshold);
      a.edges = int64_t(std::count_if(edges.begin(), edges.end(), [](uint8_t e) { return e != 0; }));
    }
    // The draws start over from the run's seed: template first, then test.
    random_source().seed(random_source().last_seed());
    for (int k = 0; k < 2; ++k) {
      After& a = after[k];
      a.enough = sample_edge_points(a.sampled, a.work->edge_map.data(), a.work->width, a.work->height, n);
    }
    for (int k = 0; k < 2; ++k) {
      const Picture& p = pictures[k];
      After& a = after[k];
      if (!a.enough) continue;
      a.display = compose_pane({}, a.work->image, a.work->edge_map.data(), a.sampled, a.work->width,
                               a.work->height, form_.checked(p.show_image), form_.checked(p.show_edges),
                               form_.checked(p.show_points));
    }
  });
  if (!done) return false;

  for (int k = 0; k < 2; ++k) {
    form_.message_box(low_contrast_message(pictures[k].is_template, before[k].edges, before[k].threshold, n,
                                           before[k].short_of_edges, after[k].threshold, after[k].edges),
                      kMapCaption, MessageKind::Information);
  }
  for (int k = 0; k < 2; ++k) {
    if (after[k].enough) continue;
    form_.message_box(std::string(pictures[k].is_template ? "Template" : "Test") +
                          " image not edge detected. Lower the threshold or the number of samples.",
                      kLoadImageCaption, MessageKind::Warning);
    return false;
  }
  for (int k = 0; k < 2; ++k) {
    const Picture& p = pictures[k];
    form_.set_text(p.threshold, std::to_string(after[k].threshold));
    p.detector = std::move(*after[k].work);
    p.points = std::move(after[k].sampled);
    p.display = std::move(after[k].display);
    if (CView* pane = picture_pane(p)) pane->host().repaint();
  }
  doc.m_mapped = false;
  return true;
}

std::string low_contrast_message(bool is_template, int64_t edges, int32_t threshold, int32_t samples,
                                 bool short_of_edges, int32_t estimate, int64_t edges_after) {
  std::string m = std::string(is_template ? "Template" : "Test") + " picture: " + grouped_count(edges) +
                  (edges == 1 ? " edge pixel" : " edge pixels") + " at threshold " + std::to_string(threshold);
  if (short_of_edges) {
    m += ", fewer than " + grouped_count(samples) + " samples; robust mode re-detected with the estimated threshold " +
         std::to_string(estimate);
  } else {
    m += "; robust mode re-detected it with the estimated threshold " + std::to_string(estimate) + " as well";
  }
  return m + " (" + grouped_count(edges_after) + (edges_after == 1 ? " edge pixel" : " edge pixels") + ").";
}

void CControlView::OnTemplateEdgeDetect() { edge_command(template_picture(), true); }
void CControlView::OnTestEdgeDetect() { edge_command(test_picture(), true); }

void CControlView::OnTemplateOption() { edge_command(template_picture(), false); }
void CControlView::OnTestOption() { edge_command(test_picture(), false); }

// ---- Map -----------------------------------------------------------------

void CControlView::OnMap() {
  CKorvaneDoc& doc = document();
  auto refuse = [this](const char* message) { form_.message_box(message, kLoadImageCaption, MessageKind::Warning); };
  if (!doc.template_loaded()) return refuse("Template image not loaded.");
  if (!doc.test_loaded()) return refuse("Test image not loaded.");
  if (form_.checked(IDC_ROBUST_MAPPING) && !low_contrast_fallback()) return;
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
  // The robust stage's rasters take the place of what the detectors keep
  // only for a re-run, which allocates it again.
  if (input.robust) {
    doc.m_templateDetector.release_working_rasters();
    doc.m_testDetector.release_working_rasters();
  }

  // The work reads the document's sampled lists and edge maps in place
  // (nothing changes them while it runs) and keeps its results to itself;
  // they replace the document's only when every stage has succeeded.
  auto result = std::make_shared<std::optional<MapResult>>();
  // The generator's state before the work draws: a cancelled Map leaves it
  // as it was, so the next Map draws what this one would have drawn.
  const uint32_t random_state = random_source().state();
  Work work;
  work.cancellable = true;
  work.run = [input, result](WorkProgress& progress) {
    const auto stage = [&progress](MapStage reached) {
      // Matching, Fitting, Robust and the robust stage's steps.
      constexpr int kPositions[] = {25, 75, 90, 92, 94, 97};
      if (progress.cancel_requested()) throw WorkCancelled{};
      progress.set_progress(kPositions[int(reached)]);
    };
    // Within the stages: the bar's position moves only when its integer
    // value changes.
    int position = 0;
    const auto tick = [&progress, &position](double done) {
      if (progress.cancel_requested()) throw WorkCancelled{};
      const int reached = static_cast<int>(done * 100);
      if (reached == position) return;
      position = reached;
      progress.set_stage_progress(reached);
    };
    if (progress.cancel_requested()) throw WorkCancelled{};
    result->emplace(map_pictures(input, stage, tick));
    if (progress.cancel_requested()) throw WorkCancelled{};
  };
  work.commit = [this, result, random_state](std::exception_ptr failure) {
    const auto reset_progress = [this] { form_.set_progress(IDC_PROGRESS, 0); };
    // A cancelled Map shows no box: the bar going back to 0 is the answer
    // to the user's own Cancel.
    if (is_cancelled(failure)) {
      random_source().seed(random_state);
      return reset_progress();
    }
    if (!run_guarded(form_, kMapFailures, [&] { rethrow_failure(failure); }, reset_progress)) return;

    CKorvaneDoc& doc = document();
    const bool robust = (*result)->robust.has_value();
    doc.m_spline = std::move((*result)->spline);
    doc.m_matchedTestPoints = std::move((*result)->matched_test);
    doc.m_robustMapped = robust;
    const std::optional<double> quality =
        robust ? std::optional<double>((*result)->robust->quality()) : (*result)->spline_quality;
    doc.m_quality = quality.value_or(0);
    doc.m_hasQuality = quality.has_value();
    doc.m_robustMap = robust ? std::move(*(*result)->robust) : RobustMap{};
    doc.m_mapped = true;
    form_.set_progress(IDC_PROGRESS, 100);
    if (robust) {
      const bool doubtful = doc.m_robustMap.doubtful();
      form_.message_box(robust_map_message(doc.m_quality, doubtful), doubtful ? kDoubtfulCaption : kMappedCaption,
                        MessageKind::Outcome);
    } else {
      form_.message_box(kMappedMessage, kMappedCaption, MessageKind::Outcome);
    }
    // Robust Mapping shows its figure in the message; the standard mode's
    // goes to the status bar.
    form_.set_status_text(!robust && doc.m_hasQuality ? map_status_text(doc.m_quality) : "");
    form_.set_progress(IDC_PROGRESS, 0);
  };
  start_work(std::move(work));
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

std::string map_status_text(double quality) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.2f", quality);
  std::string text = std::string("Alignment quality ") + figure;
  if (quality < RobustMapOptions{}.doubtful_quality) {
    text += " \u2014 Robust Mapping (Map View Controls) aligns more closely.";
  }
  return text;
}

// ---- Feature commands ----------------------------------------------------

void CControlView::locate(bool reduce) {
  CKorvaneDoc& doc = document();
  if (!doc.m_mapped) return form_.message_box("Images have not been mapped.", kMapCaption, MessageKind::Warning);
  // The features are computed from the document as it stands (nothing
  // changes it while the work runs) and replace its own when all are done.
  auto located = std::make_shared<std::optional<LocatedResult>>();
  Work work;
  work.run = [&doc, reduce, located](WorkProgress&) { located->emplace(compute_located_features(doc, reduce)); };
  work.commit = [this, located](std::exception_ptr failure) {
    CKorvaneDoc& doc = document();
    if (!run_guarded(form_, kLocateFailures, [&] {
          rethrow_failure(failure);
          commit_located_features(doc, std::move(**located));
        })) {
      return;
    }
    if (CView* pane = doc.FindView<CFeatureView>()) {
      pane->host().repaint();
      pane->host().set_scroll_size(scroll_extent(doc.m_featureWidth), scroll_extent(doc.m_featureHeight));
    }
    report_empty_boxes();
    report_doubtful_features();
  };
  start_work(std::move(work));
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

// One notice naming every located feature whose confidence under the robust
// map is below the map's limit, a line each.
void CControlView::report_doubtful_features() {
  const CKorvaneDoc& doc = document();
  const std::string message =
      doubtful_features_message(doc.m_featureConfidence, doc.m_featureFound, doc.m_robustMap.doubtful_confidence());
  if (!message.empty()) form_.message_box(message, kMapCaption, MessageKind::Information);
}

std::string doubtful_features_message(const std::vector<double>& confidence, const std::vector<bool>& found,
                                      double limit) {
  std::string message;
  for (std::size_t k = 0; k < confidence.size(); ++k) {
    if (k < found.size() && !found[k]) continue;  // reported as locating nothing
    if (!(confidence[k] < limit)) continue;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f", confidence[k]);
    if (!message.empty()) message += '\n';
    message += "Feature " + std::to_string(k + 1) + " may be misplaced: confidence " + figure + ".";
  }
  return message;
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
