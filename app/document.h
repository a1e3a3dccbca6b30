// The workspace document: everything the user has produced so far.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/pane_picture.h"
#include "core/types.h"
#include "edge/edge_detector.h"
#include "features/locate.h"
#include "geometry/thin_plate_spline.h"
#include "refine/robust_map.h"

namespace korvane {

class CView;

class CKorvaneDoc {
 public:
  CKorvaneDoc();
  ~CKorvaneDoc();
  CKorvaneDoc(const CKorvaneDoc&) = delete;
  CKorvaneDoc& operator=(const CKorvaneDoc&) = delete;

  // Empties the workspace (the document's part of Reset All) and asks every
  // attached pane to repaint. Returns true.
  bool ResetAll();
  // Reset All as the program runs it: ResetAll, then the initial update of
  // every attached pane in attach order.
  void OnNewDocument();

  // Panes attach in the order control panel, template, test, feature.
  void AddView(CView* view);
  void RemoveView(CView* view);
  const std::vector<CView*>& views() const { return views_; }
  // The first attached pane whose class is exactly the given one.
  CView* FindView(const std::type_info& type) const;
  template <class V>
  V* FindView() const {
    return static_cast<V*>(FindView(typeid(V)));
  }
  // Repaints every attached pane.
  void UpdateAllViews();

  // Whether a picture is loaded: its detector holds the picture. What the
  // pane shows does not matter; with all three Show boxes unticked the pane
  // has no picture of its own and the picture is still loaded.
  bool template_loaded() const { return m_templateDetector.width > 0 && !m_templateDetector.image.empty(); }
  bool test_loaded() const { return m_testDetector.width > 0 && !m_testDetector.image.empty(); }

  // Box drawing: a corner is pending after an odd number of accepted
  // corner clicks (it is then m_boxCorners[0]). Cancelling drops that click,
  // so the next accepted click starts a new box.
  bool corner_pending() const { return m_cornerClicks % 2 != 0; }
  void cancel_pending_corner() {
    if (corner_pending()) --m_cornerClicks;
  }

  // The caption's document part: "Untitled".
  const std::string& title() const { return title_; }
  bool modified() const { return false; }

  // Fields, in their documented order.
  EdgeDetector m_templateDetector;
  EdgeDetector m_testDetector;
  ThinPlateSpline m_spline;
  PointList m_templatePoints;
  PointList m_testPoints;
  PointList m_featureCentres;
  std::vector<SelectionBox> m_boxes;
  std::vector<PointList> m_featureHulls;
  ImagePoint m_boxCorners[2] = {};
  // The pane pictures, narrow (app/pane_picture.h): the grey picture shared
  // with its detector, an edge bit a pixel when edges are shown and the
  // pixels of the sampled points' crosses.
  std::unique_ptr<PanePicture> m_templateDisplay;
  std::unique_ptr<PanePicture> m_testDisplay;
  std::unique_ptr<PanePicture> m_featureDisplay;
  int32_t m_templateWidth = 0;
  int32_t m_templateHeight = 0;
  int32_t m_testWidth = 0;
  int32_t m_testHeight = 0;
  int32_t m_featureWidth = 0;
  int32_t m_featureHeight = 0;
  int32_t m_cornerClicks = 0;
  bool m_mapped = false;
  bool m_groupPoints = true;
  std::string m_templateTitle;
  std::string m_testTitle;
  std::string m_templateCurrent;
  std::string m_testCurrent;

  // Derived results kept beside the documented fields:
  // the mapped (and, after Reduce, reduced) points of each located box, in box
  // order, emptied together with m_featureHulls;
  std::vector<PointList> m_featurePoints;
  // the test points in their Map order (entry i is the partner of
  // m_templatePoints[i]), replaced by every successful Map and, like
  // m_spline, meaningful only while m_mapped is true.
  PointList m_matchedTestPoints;
  // Robust Mapping: whether the last successful Map ran the robust stage (its
  // map, m_robustMap, then carries the boxes in Locate; otherwise m_spline
  // does), and the alignment quality of the map that carries the boxes,
  // when m_hasQuality says it was computed (a standard Map computes it on
  // the spline when both edge maps belong to the pictures; 0 otherwise).
  // Like m_spline, meaningful only while m_mapped is true.
  bool m_robustMapped = false;
  RobustMap m_robustMap;
  double m_quality = 0;
  bool m_hasQuality = false;
  // The sub-pixel centre of each located box, in box order, replaced with
  // m_featureCentres by a Locate through the robust map and emptied by a
  // Locate through the spline (whose centres are whole pixels).
  std::vector<std::array<double, 2>> m_featureCentresSubpixel;
  // Whether each box of the last Locate located any point, in box order,
  // replaced and kept with m_featureCentres: the feature pane marks no
  // centre for a box that located nothing (its centre is only (0, 0)).
  std::vector<bool> m_featureFound;
  // Robust Mapping: the confidence of each located box, in box order (the
  // share of its template edge pixels that the map carries onto compatible
  // test edges), replaced with m_featureCentres by a Locate through the
  // robust map and emptied by a Locate through the spline.
  std::vector<double> m_featureConfidence;
  // Whether a command's work is running (off the user-interface thread in
  // the program): until it ends, the panel's commands, the box clicks and
  // Reset All are refused, and nothing but that work's commit changes the
  // document.
  bool m_working = false;

 private:
  std::vector<CView*> views_;
  std::string title_ = "Untitled";
};

// Feature location on the workspace: carries the template points inside each
// box through the map of the last Map (m_spline, or m_robustMap when
// m_robustMapped) into the test picture (reduced when asked), then
// replaces m_featureCentres, m_featureHulls, m_featurePoints, the feature
// picture and its size. Everything is computed before anything is replaced,
// so an error raised while mapping leaves the document as it was.
void locate_features(CKorvaneDoc& document, bool reduce);

// locate_features in its two halves: the features computed from the
// document, which only reads it (the spline's evaluation aside), and their
// replacing the document's.
struct LocatedResult {
  LocatedFeatures located;
  std::vector<std::array<double, 2>> subpixel;
  std::vector<double> confidence;
  std::unique_ptr<PanePicture> display;
  int32_t width = 0;
  int32_t height = 0;
};
LocatedResult compute_located_features(CKorvaneDoc& document, bool reduce);
void commit_located_features(CKorvaneDoc& document, LocatedResult&& result);

}  // namespace korvane
