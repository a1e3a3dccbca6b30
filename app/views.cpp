#include "app/views.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/document.h"

namespace korvane {

namespace {

constexpr int32_t kPaneExtent = 1500;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBoxColour = 0x00FFFF;  // cyan
constexpr uint32_t kDoubtfulHull = 0xFF8000;  // orange: a feature that may be misplaced
constexpr int32_t kCrossReach = 7;
constexpr int32_t kCornerReach = 4;  // the pending corner's cross

// Pane positions of test-picture points; points far outside the picture
// saturate instead of overflowing.
int32_t pane(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void draw_picture(Canvas& canvas, const std::unique_ptr<PanePicture>& picture, int32_t width, int32_t height) {
  if (picture) canvas.picture(0, kTitleBand, *picture, width, height);
}

// White, or orange for a feature whose confidence under the robust map is
// below the map's limit.
uint32_t hull_colour(const CKorvaneDoc& doc, std::size_t feature) {
  const bool doubtful = feature < doc.m_featureConfidence.size() &&
                        doc.m_featureConfidence[feature] < doc.m_robustMap.doubtful_confidence();
  return doubtful ? kDoubtfulHull : kWhite;
}

}  // namespace

CView::CView(CKorvaneDoc& document, PaneHost& host) : document_(document), host_(host) { document_.AddView(this); }

CView::~CView() { document_.RemoveView(this); }

void CView::OnInitialUpdate() {
  host_.repaint();
  host_.set_scroll_size(100, 100);
}

void CView::OnLButtonDown(int32_t, int32_t) {}

void CView::OnMouseMove(int32_t, int32_t) {}

bool CView::OnKeyDown(int) { return false; }

void draw_title_band(Canvas& canvas, const std::string& title) {
  // The band, framed like a raised 3-D panel: highlight along the top and
  // left, shadow along the right and bottom.
  canvas.fill_rect(0, 0, kPaneExtent, kTitleBand, canvas.face_colour());
  const uint32_t highlight = canvas.highlight_colour();
  const uint32_t shadow = canvas.shadow_colour();
  canvas.line(0, 0, kPaneExtent - 2, 0, highlight);
  canvas.line(0, 0, 0, kTitleBand - 2, highlight);
  canvas.line(kPaneExtent - 1, 0, kPaneExtent - 1, kTitleBand - 1, shadow);
  canvas.line(0, kTitleBand - 1, kPaneExtent - 1, kTitleBand - 1, shadow);
  canvas.text(0, 0, kPaneExtent, kTitleBand, title);
  canvas.fill_rect(0, kTitleBand, kPaneExtent, kPaneExtent, kBlack);
}

void CLeftImageView::OnInitialUpdate() {
  CView::OnInitialUpdate();
  document().m_templateTitle = "     Template Image View";
}

void CLeftImageView::OnDraw(Canvas& canvas) {
  const CKorvaneDoc& doc = document();
  draw_title_band(canvas, doc.m_templateTitle + doc.m_templateCurrent);
  draw_picture(canvas, doc.m_templateDisplay, doc.m_templateWidth, doc.m_templateHeight);
  for (const SelectionBox& box : doc.m_boxes) canvas.frame_rect(box.left, box.top, box.right, box.bottom, kBoxColour);
  if (doc.template_loaded() && doc.corner_pending()) draw_pending_box(canvas);
}

// The pending corner as a small cross, and the box the next click at the
// mouse would make: the same frame the box gets once appended, its free
// corner held inside the picture as the click would have to be.
void CLeftImageView::draw_pending_box(Canvas& canvas) const {
  const CKorvaneDoc& doc = document();
  const int32_t first_column = 0;
  const int32_t last_column = std::max(0, doc.m_templateWidth - 1);
  const int32_t first_row = kTitleBand + 1;
  const int32_t last_row = std::max(first_row, pane(int64_t(doc.m_templateHeight) + kTitleBand - 1));
  const ImagePoint a = doc.m_boxCorners[0];
  const ImagePoint b{std::clamp(mouse_.x, first_column, last_column), std::clamp(mouse_.y, first_row, last_row)};
  if (a.x != b.x && a.y != b.y) {
    canvas.frame_rect(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y), kBoxColour);
  }
  canvas.line(std::max(first_column, a.x - kCornerReach), a.y, std::min(last_column, a.x + kCornerReach), a.y,
              kBoxColour);
  canvas.line(a.x, std::max(first_row, a.y - kCornerReach), a.x, std::min(last_row, a.y + kCornerReach),
              kBoxColour);
}

void CLeftImageView::OnMouseMove(int32_t x, int32_t y) {
  const ImagePoint scroll = host().scroll_position();
  mouse_ = {pane(int64_t(x) + scroll.x), pane(int64_t(y) + scroll.y)};
  if (document().template_loaded() && document().corner_pending()) host().invalidate();
}

bool CLeftImageView::OnKeyDown(int key) {
  CKorvaneDoc& doc = document();
  if (key != kKeyEscape || !doc.corner_pending()) return false;
  doc.cancel_pending_corner();
  host().repaint();
  return true;
}

void CLeftImageView::OnLButtonDown(int32_t x, int32_t y) {
  CKorvaneDoc& doc = document();
  // The boxes wait while a command's work runs (Locate reads them).
  if (!doc.template_loaded() || doc.m_working) return;
  const int slot = doc.m_cornerClicks % 2 == 0 ? 0 : 1;
  const ImagePoint scroll = host().scroll_position();
  // Pane coordinates in 64 bits, so no click or scroll value can overflow.
  const int64_t px = int64_t(x) + scroll.x;
  const int64_t py = int64_t(y) + scroll.y;
  const bool inside = px >= 0 && px < doc.m_templateWidth && py > kTitleBand &&
                      py < int64_t(doc.m_templateHeight) + kTitleBand;
  if (!inside) {
    host().message_box("Cursor outside of image.", "Outside image ...", MessageKind::Warning);
    return;
  }
  doc.m_boxCorners[slot] = {int32_t(px), int32_t(py)};
  if (slot == 1) {
    const ImagePoint a = doc.m_boxCorners[0];
    const ImagePoint b = doc.m_boxCorners[1];
    doc.m_boxes.push_back({std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
  } else {
    mouse_ = doc.m_boxCorners[0];  // the rubber band starts at the corner
  }
  // The count only decides the slot; it wraps rather than overflowing.
  doc.m_cornerClicks = int32_t((uint32_t(doc.m_cornerClicks) + 1u) & 0x7FFFFFFFu);
  // The first corner shows its mark, the second the finished box.
  host().repaint();
}

void CRightImageView::OnInitialUpdate() {
  CView::OnInitialUpdate();
  document().m_testTitle = "     Test Image View";
}

void CRightImageView::OnDraw(Canvas& canvas) {
  const CKorvaneDoc& doc = document();
  draw_title_band(canvas, doc.m_testTitle + doc.m_testCurrent);
  draw_picture(canvas, doc.m_testDisplay, doc.m_testWidth, doc.m_testHeight);
}

void CFeatureView::OnDraw(Canvas& canvas) {
  const CKorvaneDoc& doc = document();
  draw_title_band(canvas, std::string("     Feature Locate View - ") +
                              "( Mapped user-selected points from template view )");
  if (!doc.m_featureDisplay) return;
  draw_picture(canvas, doc.m_featureDisplay, doc.m_featureWidth, doc.m_featureHeight);
  for (std::size_t k = 0; k < doc.m_featureCentres.size(); ++k) {
    // A box that located nothing has no centre to mark.
    if (k < doc.m_featureFound.size() && !doc.m_featureFound[k]) continue;
    const ImagePoint& c = doc.m_featureCentres[k];
    const int64_t x = c.x;
    const int64_t y = int64_t(c.y) + kTitleBand;
    canvas.line(pane(x), pane(y), pane(x + kCrossReach), pane(y + kCrossReach), kWhite);
    canvas.line(pane(x), pane(y), pane(x - kCrossReach), pane(y + kCrossReach), kWhite);
    canvas.line(pane(x), pane(y), pane(x + kCrossReach), pane(y - kCrossReach), kWhite);
    canvas.line(pane(x), pane(y), pane(x - kCrossReach), pane(y - kCrossReach), kWhite);
  }
  if (!doc.m_groupPoints) return;
  for (std::size_t f = 0; f < doc.m_featureHulls.size(); ++f) {
    const PointList& hull = doc.m_featureHulls[f];
    const std::size_t n = hull.size();
    if (n < 3) continue;
    const uint32_t colour = hull_colour(doc, f);
    auto row = [](const ImagePoint& p) { return pane(int64_t(p.y) + kTitleBand); };
    for (std::size_t k = 0; k + 1 < n; ++k) {
      canvas.line(hull[k].x, row(hull[k]), hull[k + 1].x, row(hull[k + 1]), colour);
    }
    canvas.line(hull[0].x, row(hull[0]), hull[n - 1].x, row(hull[n - 1]), colour);
  }
}

}  // namespace korvane
