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

#include "app/document.h"
#include "app/fields.h"
#include "app/resource.h"
#include "app/views.h"
#include "core/display.h"
#include "core/image_io.h"
#include "edge/edge_detector.h"
#include "refine/robust_map.h"
#include "shape/matching.h"
#include "shape/random.h"
#include "shape/sampling.h"
#include "shape/shape_context.h"

namespace korvane {

namespace {

constexpr const char* kPgmFilter = "PGM Files (*.pgm)|*.pgm||";
constexpr const char* kBmpFilter = "BMP Files (*.bmp)|*.bmp||";
constexpr const char* kLoadImageCaption = "Load image ...";
constexpr const char* kMapCaption = "Map image ...";
constexpr const char* kEdgeCaption = "Edge detection ...";
constexpr const char* kMappedMessage = "Template image mapped to test image.";
constexpr const char* kMappedCaption = "Images are mapped ...";
constexpr const char* kDoubtfulCaption = "Alignment doubtful ...";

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

// The robust stage on Map's working lists, cost matrix and assignment and the
// document's finished edge maps; throws std::runtime_error when it cannot
// align them.
RobustMap robust_stage(const CKorvaneDoc& doc, const PointList& templ, const PointList& partners,
                       const matrixT<int>& cost, const std::vector<int>& assignment) {
  const EdgeDetector& t = doc.m_templateDetector;
  const EdgeDetector& s = doc.m_testDetector;
  // The detectors hold the finished maps of the detections that sampled the
  // points; anything else cannot be aligned.
  auto complete = [](const EdgeDetector& d) {
    const std::size_t pixels = std::size_t(std::max(d.width, 0)) * std::size_t(std::max(d.height, 0));
    return pixels > 0 && d.edge_map.size() == pixels && d.diff_x.size() == pixels && d.diff_y.size() == pixels;
  };
  if (!complete(t) || !complete(s)) {
    throw std::runtime_error("The edge maps do not belong to the loaded pictures. Run Edge Detect & Sample again.");
  }
  RobustInput in;
  in.template_points = &templ;
  in.partners = &partners;
  in.cost = &cost;
  in.assignment = &assignment;
  in.template_rasters = t.rasters();
  in.test_rasters = s.rasters();
  // The program's generator, continued after the sampling draws.
  in.random_int = [](int32_t a, int32_t b) { return random_int(a, b); };
  return robust_map(in);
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
    form_.message_box("Cannot read the picture \"" + file_name_of(*path) + "\": " + reason, p.load_caption);
    return;
  }

  CKorvaneDoc& doc = document();
  p.detector.set_image(std::move(*image), width, height);
  p.display = std::move(picture);
  release(p.points);
  if (p.is_template) release(doc.m_boxes);
  p.width = width;
  p.height = height;
  p.current = "   (Current image: " + file_name_of(*path) + ")";
  doc.m_mapped = false;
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
  if (p.is_template) release(doc.m_boxes);
  p.current.clear();
  doc.m_mapped = false;
  if (CView* pane = picture_pane(p)) {
    pane->host().repaint();
    pane->host().set_scroll_size(100, 100);
  }
  disable_options(p);
}

void CControlView::OnLoadTemplate() { load_picture(template_picture()); }
void CControlView::OnLoadTest() { load_picture(test_picture()); }
void CControlView::OnClearTemplate() { clear_picture(template_picture()); }
void CControlView::OnClearTest() { clear_picture(test_picture()); }

// ---- Save ----------------------------------------------------------------

void CControlView::save_picture(const std::unique_ptr<DisplayBuffer>& picture, int32_t width, int32_t height,
                                const char* missing, const char* caption) {
  if (!picture) {
    form_.message_box(missing, caption);
    return;
  }
  const std::optional<std::string> path = form_.save_file_dialog(kBmpFilter);
  if (!path) return;
  bool written = false;
  try {
    written = write_bmp(*path, *picture, width, height);
  } catch (const std::bad_alloc&) {
    written = false;
  }
  if (!written) form_.message_box("Cannot write the picture \"" + *path + "\".", "Save image ...");
}

void CControlView::OnSaveTemplateImage() {
  const CKorvaneDoc& d = document();
  save_picture(d.m_templateDisplay, d.m_templateWidth, d.m_templateHeight, "Template image has not been loaded.",
               "Load template image ...");
}

void CControlView::OnSaveTestImage() {
  const CKorvaneDoc& d = document();
  save_picture(d.m_testDisplay, d.m_testWidth, d.m_testHeight, "Test image has not been loaded.",
               "Load test image ...");
}

void CControlView::OnSaveFeatureImage() {
  const CKorvaneDoc& d = document();
  save_picture(d.m_featureDisplay, d.m_featureWidth, d.m_featureHeight, "Features have not been located.",
               "Features not located ...");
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
    form_.message_box("Sigma must be a number greater than 0.", kEdgeCaption);
    return false;
  }

  // A re-run works in place on the document's detector, reusing its rasters
  // (sigma is checked and every raster sized before anything is
  // overwritten). A first run works on a working detector that borrows the
  // picture, so a refused sigma or a failure leaves the document's detector
  // intact: unless the working detector replaces the document's, the picture
  // goes back when this function returns. The pane picture is composed last,
  // over the pane's own buffer when the size matches.
  const int32_t width = p.detector.width;
  const int32_t height = p.detector.height;
  int32_t threshold = threshold_read;
  std::optional<EdgeDetector> work;
  struct ReturnPicture {
    EdgeDetector& owner;
    std::optional<EdgeDetector>& work;
    ~ReturnPicture() {
      if (work && !work->image.empty()) owner.image = std::move(work->image);
    }
  } return_picture{p.detector, work};
  PointList sampled;
  try {
    EdgeDetector* detector = &p.detector;
    if (!p.detector.prepare_rerun(sigma, hysteresis, thinning)) {
      work.emplace(std::move(p.detector.image), width, height);
      detector = &*work;
    }
    const auto& edges = run_edge_detector(*detector, hysteresis, thinning, sigma, threshold);
    if (sampling) sample_edge_points(sampled, edges.data(), width, height, n);
    compose_display(p.display, detector->image.data(), edges.data(), sampling ? sampled : p.points, width, height,
                    show_image, show_edges, show_points);
  } catch (const std::invalid_argument& e) {
    form_.message_box(e.what(), kEdgeCaption);
    return false;
  } catch (const std::bad_alloc&) {
    form_.message_box("There is not enough memory to detect the edges.", kEdgeCaption);
    return false;
  } catch (const char* e) {
    form_.message_box(e, kEdgeCaption);
    return false;
  } catch (const std::exception& e) {
    form_.message_box(e.what(), kEdgeCaption);
    return false;
  }

  if (threshold_read == 0) {
    const std::string estimate = std::to_string(threshold);
    form_.set_text(p.threshold, estimate);
    std::string message = p.estimate_format;
    message.replace(message.find("%s"), 2, estimate);
    form_.message_box(message, "Threshold estimation ...");
  }

  if (work) p.detector = std::move(*work);
  if (sampling) p.points = std::move(sampled);
  if (CView* pane = picture_pane(p)) pane->host().repaint();
  return true;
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
  if (!doc.m_templateDisplay) return form_.message_box("Template image not loaded.", kLoadImageCaption);
  if (!doc.m_testDisplay) return form_.message_box("Test image not loaded.", kLoadImageCaption);
  if (doc.m_templatePoints.empty()) return form_.message_box("Template image not edge detected.", kLoadImageCaption);
  if (doc.m_testPoints.empty()) return form_.message_box("Test image not edge detected.", kLoadImageCaption);
  // Every template point needs a test partner of its own.
  if (doc.m_testPoints.size() < doc.m_templatePoints.size()) {
    return form_.message_box(
        "The test image has fewer sampled points than the template image. Sample both images with the same "
        "number of pixels.",
        kLoadImageCaption);
  }

  const int32_t angular = parse_leading_integer(form_.text(IDC_ANGULAR_BINS));
  const int32_t radial = parse_leading_integer(form_.text(IDC_RADIAL_BINS));

  const bool robust = form_.checked(IDC_ROBUST_MAPPING);

  // The fit (and the robust map) go into locals, which replace the
  // document's only when every step has succeeded.
  ThinPlateSpline spline = doc.m_spline;
  RobustMap robust_result;
  PointList templ;
  PointList test;
  std::optional<std::string> failure;
  try {
    templ = doc.m_templatePoints;
    test = doc.m_testPoints;
    matrixT<int> cost;
    std::vector<int> assignment;
    {
      ShapeContextTable templ_table;
      ShapeContextTable test_table;
      compute_shape_contexts(templ, test, radial, angular, templ_table, test_table);
      form_.set_progress(IDC_PROGRESS, 25);
      if (robust) {
        match_points(templ_table, test_table, templ, test, &cost, &assignment);
      } else {
        match_points(templ_table, test_table, templ, test);
      }
    }
    form_.set_progress(IDC_PROGRESS, 75);
    spline.Fit(test, templ);
    if (robust) {
      form_.set_progress(IDC_PROGRESS, 90);
      robust_result = robust_stage(doc, templ, test, cost, assignment);
    }
  } catch (const char* e) {
    failure = e;
  } catch (const std::bad_alloc&) {
    failure = "There is not enough memory to map the images.";
  } catch (const std::length_error&) {
    failure = "There is not enough memory to map the images.";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    form_.set_progress(IDC_PROGRESS, 0);
    form_.message_box(*failure, kMapCaption);
    return;
  }

  doc.m_spline = std::move(spline);
  doc.m_matchedTestPoints = std::move(test);
  doc.m_robustMapped = robust;
  doc.m_quality = robust ? robust_result.quality() : 0;
  doc.m_robustMap = std::move(robust_result);
  doc.m_mapped = true;
  form_.set_progress(IDC_PROGRESS, 100);
  if (robust) {
    const bool doubtful = doc.m_robustMap.doubtful();
    form_.message_box(robust_map_message(doc.m_quality, doubtful), doubtful ? kDoubtfulCaption : kMappedCaption);
  } else {
    form_.message_box(kMappedMessage, kMappedCaption);
  }
  form_.set_progress(IDC_PROGRESS, 0);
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
  if (!doc.m_mapped) return form_.message_box("Images have not been mapped.", kMapCaption);
  try {
    locate_features(doc, reduce);
  } catch (const char* e) {
    return form_.message_box(e, kMapCaption);
  } catch (const std::bad_alloc&) {
    return form_.message_box("There is not enough memory to locate the features.", kMapCaption);
  } catch (const std::exception& e) {
    return form_.message_box(e.what(), kMapCaption);
  }
  if (CView* pane = doc.FindView<CFeatureView>()) {
    pane->host().repaint();
    pane->host().set_scroll_size(scroll_extent(doc.m_featureWidth), scroll_extent(doc.m_featureHeight));
  }
}

void CControlView::OnLocateFeatures() { locate(false); }
void CControlView::OnReduceOutliers() { locate(true); }

void CControlView::OnGroupPoints() {
  CKorvaneDoc& doc = document();
  if (!doc.m_featureDisplay) return form_.message_box("Feature(s) not located.", "No features ...");
  doc.m_groupPoints = form_.checked(IDC_GROUP_POINTS);
  if (CView* pane = doc.FindView<CFeatureView>()) pane->host().repaint();
}

void CControlView::OnEraseBoxes() {
  CKorvaneDoc& doc = document();
  release(doc.m_boxes);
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
