#include "app/document.h"

#include <algorithm>
#include <utility>

#include "app/views.h"
#include "core/display.h"
#include "features/convex_hull.h"
#include "features/locate.h"
#include "refine/robust_map.h"

namespace korvane {

CKorvaneDoc::CKorvaneDoc() = default;
CKorvaneDoc::~CKorvaneDoc() = default;

namespace {

template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

}  // namespace

bool CKorvaneDoc::ResetAll() {
  title_ = "Untitled";
  release(m_templatePoints);
  release(m_testPoints);
  release(m_boxes);
  cancel_pending_corner();
  release(m_featureHulls);
  release(m_featurePoints);
  // A picture counts as loaded while its detector holds it, so emptying the
  // workspace drops both pictures with every raster made from them.
  m_templateDetector.release();
  m_testDetector.release();
  m_templateDisplay.reset();
  m_testDisplay.reset();
  m_featureDisplay.reset();
  m_mapped = false;
  m_robustMapped = false;
  m_robustMap = RobustMap();
  m_quality = 0;
  m_hasQuality = false;
  m_templateCurrent.clear();
  m_testCurrent.clear();
  UpdateAllViews();
  return true;
}

void CKorvaneDoc::OnNewDocument() {
  if (!ResetAll()) return;
  // A pane's initial update must not change the list; walk a copy.
  const std::vector<CView*> panes = views_;
  for (CView* view : panes) view->OnInitialUpdate();
}

void CKorvaneDoc::AddView(CView* view) {
  if (view != nullptr && std::find(views_.begin(), views_.end(), view) == views_.end()) views_.push_back(view);
}

void CKorvaneDoc::RemoveView(CView* view) { std::erase(views_, view); }

CView* CKorvaneDoc::FindView(const std::type_info& type) const {
  for (CView* view : views_) {
    if (typeid(*view) == type) return view;
  }
  return nullptr;
}

void CKorvaneDoc::UpdateAllViews() {
  const std::vector<CView*> panes = views_;
  for (CView* view : panes) view->host().repaint();
}

namespace {

// The boxes carried through the robust map: each box's mapped points rounded
// to the nearest pixel (reduced when asked), its centre rounded the same way
// and kept at sub-pixel precision as well, and the hull of the rounded points.
LocatedFeatures locate_robust(const CKorvaneDoc& document, bool reduce,
                              std::vector<std::array<double, 2>>& subpixel, std::vector<double>& confidence) {
  LocatedFeatures located;
  const RobustMap& map = document.m_robustMap;
  for (const SelectionBox& box : document.m_boxes) {
    SubpixelFeature f = locate_subpixel(
        document.m_templatePoints, box, [&map](double x, double y, double& mx, double& my) { map.map(x, y, mx, my); },
        reduce);
    located.centres.push_back(f.centre);
    located.hulls.push_back(convex_hull(f.points));
    located.all_points.insert(located.all_points.end(), f.points.begin(), f.points.end());
    located.points.push_back(std::move(f.points));
    subpixel.push_back({f.centre_x, f.centre_y});
    confidence.push_back(
        map.confidence(box.left, int64_t(box.top) - kTitleBand, box.right, int64_t(box.bottom) - kTitleBand));
  }
  return located;
}

}  // namespace

LocatedResult compute_located_features(CKorvaneDoc& document, bool reduce) {
  LocatedResult result;
  if (document.m_robustMapped) {
    result.located = locate_robust(document, reduce, result.subpixel, result.confidence);
  } else {
    ThinPlateSpline& spline = document.m_spline;
    result.located = korvane::locate_features(
        document.m_templatePoints, document.m_boxes, [&spline](PointList& points) { spline.Apply(points); },
        reduce);
  }
  const int32_t width = document.m_testWidth;
  const int32_t height = document.m_testHeight;
  const auto& edges = document.m_testDetector.edge_map;
  // The edge map belongs to the test picture of the last detection; a
  // picture reloaded since (or never detected) has no map of its size, and
  // then the feature picture shows the points on black.
  const int64_t pixels = int64_t(std::max(width, 0)) * int64_t(std::max(height, 0));
  const bool with_edges = int64_t(edges.size()) == pixels;
  result.display = compose_pane({}, SharedPicture(), with_edges ? edges.data() : nullptr, result.located.all_points,
                                width, height, false, with_edges, true);
  result.width = width;
  result.height = height;
  return result;
}

void commit_located_features(CKorvaneDoc& document, LocatedResult&& result) {
  std::vector<bool> found;
  for (const PointList& points : result.located.points) found.push_back(!points.empty());
  document.m_featureCentres = std::move(result.located.centres);
  document.m_featureFound = std::move(found);
  document.m_featureCentresSubpixel = std::move(result.subpixel);
  document.m_featureConfidence = std::move(result.confidence);
  document.m_featureHulls = std::move(result.located.hulls);
  document.m_featurePoints = std::move(result.located.points);
  document.m_featureWidth = result.width;
  document.m_featureHeight = result.height;
  document.m_featureDisplay = std::move(result.display);
}

void locate_features(CKorvaneDoc& document, bool reduce) {
  commit_located_features(document, compute_located_features(document, reduce));
}

}  // namespace korvane
