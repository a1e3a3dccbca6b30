// The panes' logic: the control panel and the three picture panes. The
// window system calls OnInitialUpdate, OnDraw and the input handlers; the
// panes reach the window through their host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/platform.h"
#include "core/types.h"

namespace korvane {

class CKorvaneDoc;

// Key codes passed to OnKeyDown.
inline constexpr int kKeyEscape = 0x1B;

class CView {
 public:
  CView(CKorvaneDoc& document, PaneHost& host);
  virtual ~CView();
  CView(const CView&) = delete;
  CView& operator=(const CView&) = delete;

  CKorvaneDoc& document() const { return document_; }
  PaneHost& host() const { return host_; }

  virtual void OnInitialUpdate();
  virtual void OnDraw(Canvas& canvas) = 0;
  // A left click at a client position (before scrolling).
  virtual void OnLButtonDown(int32_t x, int32_t y);
  // The mouse moved to a client position (before scrolling), button or not.
  virtual void OnMouseMove(int32_t x, int32_t y);
  // A key pressed while the pane has the focus (kKeyEscape, ...); returns
  // whether the pane used it.
  virtual bool OnKeyDown(int key);

 private:
  CKorvaneDoc& document_;
  PaneHost& host_;
};

// Draws the title band and the black picture area common to the picture panes.
void draw_title_band(Canvas& canvas, const std::string& title);

class CLeftImageView : public CView {
 public:
  using CView::CView;
  void OnInitialUpdate() override;
  void OnDraw(Canvas& canvas) override;
  void OnLButtonDown(int32_t x, int32_t y) override;
  // While a corner is pending, the rubber band follows the mouse.
  void OnMouseMove(int32_t x, int32_t y) override;
  // Esc cancels a pending corner.
  bool OnKeyDown(int key) override;

 private:
  void draw_pending_box(Canvas& canvas) const;

  // The last mouse position over the pane, in pane coordinates: the free
  // corner of the rubber band.
  ImagePoint mouse_{};
};

class CRightImageView : public CView {
 public:
  using CView::CView;
  void OnInitialUpdate() override;
  void OnDraw(Canvas& canvas) override;
};

class CFeatureView : public CView {
 public:
  using CView::CView;
  void OnDraw(Canvas& canvas) override;
};

// The control panel. Its form's controls live in the FormHost; it keeps no
// state of its own.
class CControlView : public CView {
 public:
  CControlView(CKorvaneDoc& document, PaneHost& host, FormHost& form);
  FormHost& form() const { return form_; }

  void OnInitialUpdate() override;
  void OnDraw(Canvas& canvas) override;
  // A click on a button or check box of the panel (check boxes have already
  // toggled), or one of the three Save commands. Returns false for an id the
  // panel does not handle.
  bool OnCommand(int id);

  void OnLoadTemplate();
  void OnLoadTest();
  void OnClearTemplate();
  void OnClearTest();
  void OnSaveTemplateImage();
  void OnSaveTestImage();
  void OnSaveFeatureImage();
  void OnTemplateEdgeDetect();
  void OnTestEdgeDetect();
  void OnTemplateOption();  // 1005, 1006, 1011, 1012, 1013
  void OnTestOption();      // 1007, 1008, 1016, 1017, 1018
  void OnMap();
  void OnEraseBoxes();
  void OnLocateFeatures();
  void OnReduceOutliers();
  void OnClearMap();
  void OnGroupPoints();

 private:
  struct Picture;
  Picture template_picture() const;
  Picture test_picture() const;
  CView* picture_pane(const Picture& picture) const;
  void disable_options(const Picture& picture);
  void load_picture(const Picture& picture);
  void clear_picture(const Picture& picture);
  void forget_boxes();
  void forget_map_and_features();
  // The fields' checks before the work: each shows what is wrong and what
  // is allowed under its command's caption and returns true when it refused.
  bool refuse_sample_count(int32_t n);
  bool refuse_map_fields(int32_t angular_bins, int32_t radial_bins);
  // Saves a pane picture: refused with missing under caption when its
  // picture is not loaded, and with nothing_shown when the pane shows none.
  void save_picture(const std::unique_ptr<PanePicture>& picture, int32_t width, int32_t height,
                    const char* missing, const char* caption, bool loaded, const char* nothing_shown);
  // The edge command of one picture (with sampling: Edge Detect & Sample).
  void edge_command(const Picture& picture, bool sampling);
  // Hands a command's work to the form's runner, the document marked as
  // working until the commit.
  void start_work(Work work);
  void report_too_few_edges(const Picture& picture, int64_t found, int32_t n, int32_t threshold);
  bool low_contrast_fallback();
  void locate(bool reduce);
  void report_empty_boxes();
  void report_doubtful_features();

  FormHost& form_;
};

// What is wrong with Map's bin counts ("The number of angular bins must be
// between 1 and 64."), or nothing.
std::string bin_count_problem(int32_t angular, int32_t radial);

// Map's success message in Robust Mapping mode: the quality on a second line
// with two decimals and, when the alignment is doubtful, a third line asking
// the user to check the located features.
std::string robust_map_message(double quality, bool doubtful);
// The status bar's text after a standard Map: the spline's alignment quality
// and, below the doubtful limit, the hint that Robust Mapping aligns more
// closely.
std::string map_status_text(double quality);

// Robust Mapping's notice for one picture detected again with the estimated
// threshold before Map: "Template picture: 312 edge pixels at threshold 12,
// fewer than 500 samples; robust mode re-detected with the estimated
// threshold 3 (4,210 edge pixels)." for a picture short of edges, and
// "Test picture: 5,210 edge pixels at threshold 12; robust mode re-detected
// it with the estimated threshold 5 as well (8,312 edge pixels)." for the
// other one (counts with thousands separators).
std::string low_contrast_message(bool is_template, int64_t edges, int32_t threshold, int32_t samples,
                                 bool short_of_edges, int32_t estimate, int64_t edges_after);

// Locate's notice after a robust Map: "Feature K may be misplaced:
// confidence C." (two decimals) on a line of its own for every feature whose
// confidence is below limit, skipping the features found false (they located
// nothing); empty when there are none.
std::string doubtful_features_message(const std::vector<double>& confidence, const std::vector<bool>& found,
                                      double limit);

}  // namespace korvane
