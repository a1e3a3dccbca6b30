#include "app/views.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/document.h"
#include "app/scripted.h"
#include "testing/test_names.h"

namespace korvane {
namespace {

using Kind = RecordingCanvas::Kind;
using Call = RecordingCanvas::Call;

constexpr uint32_t kCyan = 0x00FFFF;
constexpr uint32_t kWhite = 0xFFFFFF;

class Panes : public ::testing::Test {
 protected:
  Panes() { doc_.OnNewDocument(); }

  // A template picture of the given size, all grey, loaded and shown.
  void give_template(int32_t width, int32_t height) {
    doc_.m_templateDetector.set_image(GreyImage(std::size_t(width) * height, 0x80), width, height);
    doc_.m_templateDisplay = std::make_unique<PanePicture>(doc_.m_templateDetector.image, Raster<uint8_t>(),
                                                           std::vector<int64_t>(), int64_t(width) * height);
    doc_.m_templateWidth = width;
    doc_.m_templateHeight = height;
  }

  CKorvaneDoc doc_;
  ScriptedPane left_host_, right_host_, feature_host_;
  CLeftImageView left_{doc_, left_host_};
  CRightImageView right_{doc_, right_host_};
  CFeatureView feature_{doc_, feature_host_};
};

// ---- Document and attachment ---------------------------------------------

TEST_F(Panes, FindViewUsesTheExactClassInAttachOrder) {
  ScriptedPane other_host;
  CFeatureView second(doc_, other_host);
  EXPECT_EQ(doc_.FindView<CFeatureView>(), &feature_);
  EXPECT_EQ(doc_.FindView<CLeftImageView>(), &left_);
  EXPECT_EQ(doc_.FindView(typeid(CView)), nullptr);
  EXPECT_EQ(doc_.FindView<CControlView>(), nullptr);
}

TEST_F(Panes, ViewsAttachOnConstructionAndDetachOnDestruction) {
  ASSERT_EQ(doc_.views().size(), 3u);
  {
    ScriptedPane host;
    CRightImageView extra(doc_, host);
    EXPECT_EQ(doc_.views().size(), 4u);
    EXPECT_EQ(doc_.views().back(), &extra);
  }
  EXPECT_EQ(doc_.views().size(), 3u);
  EXPECT_EQ(doc_.FindView<CRightImageView>(), &right_);
}

// Records the order in which initial updates run.
class OrderView : public CView {
 public:
  OrderView(CKorvaneDoc& doc, PaneHost& host, std::vector<std::string>& log, std::string name)
      : CView(doc, host), log_(log), name_(std::move(name)) {}
  void OnInitialUpdate() override { log_.push_back(name_); }
  void OnDraw(Canvas&) override {}

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(Document, OnNewDocumentResetsThenRunsInitialUpdatesInAttachOrder) {
  CKorvaneDoc doc;
  ScriptedPane a_host, b_host;
  std::vector<std::string> log;
  OrderView a(doc, a_host, log, "a");
  OrderView b(doc, b_host, log, "b");
  doc.m_templatePoints = {{1, 2}};
  doc.m_boxes = {{1, 30, 5, 40}};
  doc.m_featureHulls = {{{1, 1}}};
  doc.m_featureCentres = {{3, 3}};
  doc.m_templateDetector.set_image(GreyImage(4, 9), 2, 2);
  doc.m_testDetector.set_image(GreyImage(4, 9), 2, 2);
  doc.m_templateDisplay = std::make_unique<PanePicture>(SharedPicture(), Raster<uint8_t>(), std::vector<int64_t>(), 4);
  doc.m_featureDisplay = std::make_unique<PanePicture>(SharedPicture(), Raster<uint8_t>(), std::vector<int64_t>(), 4);
  doc.m_mapped = true;
  doc.m_groupPoints = false;
  doc.m_templateCurrent = "   (Current image: a.pgm)";
  doc.m_cornerClicks = 3;
  doc.m_templateWidth = 7;
  doc.OnNewDocument();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a_host.repaints, 1);
  EXPECT_EQ(b_host.repaints, 1);
  EXPECT_TRUE(doc.m_templatePoints.empty());
  EXPECT_TRUE(doc.m_boxes.empty());
  EXPECT_TRUE(doc.m_featureHulls.empty());
  EXPECT_FALSE(doc.m_templateDisplay);
  EXPECT_FALSE(doc.m_featureDisplay);
  // Both pictures are dropped, so neither counts as loaded.
  EXPECT_FALSE(doc.template_loaded());
  EXPECT_FALSE(doc.test_loaded());
  EXPECT_TRUE(doc.m_templateDetector.image.empty());
  EXPECT_FALSE(doc.m_mapped);
  EXPECT_TRUE(doc.m_templateCurrent.empty());
  // Left as they were.
  EXPECT_EQ(doc.m_featureCentres, (PointList{{3, 3}}));
  EXPECT_FALSE(doc.m_groupPoints);
  EXPECT_EQ(doc.m_cornerClicks, 2);  // the pending corner is cancelled
  EXPECT_EQ(doc.m_templateWidth, 7);
  EXPECT_EQ(doc.title(), "Untitled");
  EXPECT_FALSE(doc.modified());
}

TEST_F(Panes, InitialUpdateSetsTitlesAndScrollSizes) {
  EXPECT_EQ(doc_.m_templateTitle, "     Template Image View");
  EXPECT_EQ(doc_.m_testTitle, "     Test Image View");
  for (ScriptedPane* host : {&left_host_, &right_host_, &feature_host_}) {
    EXPECT_GE(host->repaints, 1);
    ASSERT_FALSE(host->scroll_sizes.empty());
    EXPECT_EQ(host->scroll_sizes.back(), (std::pair<int32_t, int32_t>{100, 100}));
  }
}

// ---- Drawing --------------------------------------------------------------

TEST_F(Panes, TitleBandAndBlackAreaWithoutPicture) {
  RecordingCanvas canvas;
  right_.OnDraw(canvas);
  ASSERT_EQ(canvas.calls.size(), 7u);
  EXPECT_EQ(canvas.calls[0], (Call{Kind::FillRect, 0, 0, 1500, 25, canvas.face_colour(), {}}));
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(canvas.calls[k].kind, Kind::Line);
  EXPECT_EQ(canvas.calls[1].rgb, canvas.highlight_colour());
  EXPECT_EQ(canvas.calls[2].rgb, canvas.highlight_colour());
  EXPECT_EQ(canvas.calls[3].rgb, canvas.shadow_colour());
  EXPECT_EQ(canvas.calls[4].rgb, canvas.shadow_colour());
  EXPECT_EQ(canvas.calls[5], (Call{Kind::Text, 0, 0, 1500, 25, 0, "     Test Image View"}));
  EXPECT_EQ(canvas.calls[6], (Call{Kind::FillRect, 0, 25, 1500, 1500, 0, {}}));
}

TEST_F(Panes, TitleBandFrameIsRaised) {
  RecordingCanvas canvas(1500, 40);
  feature_.OnDraw(canvas);
  EXPECT_EQ(canvas.pixel(10, 0), canvas.highlight_colour());
  EXPECT_EQ(canvas.pixel(0, 10), canvas.highlight_colour());
  EXPECT_EQ(canvas.pixel(1499, 10), canvas.shadow_colour());
  EXPECT_EQ(canvas.pixel(10, 24), canvas.shadow_colour());
  EXPECT_EQ(canvas.pixel(10, 10), canvas.face_colour());
  EXPECT_EQ(canvas.pixel(10, 25), 0u);
  EXPECT_EQ(canvas.calls_of(Kind::Text)[0].text,
            "     Feature Locate View - ( Mapped user-selected points from template view )");
}

TEST_F(Panes, TemplatePaneDrawsPictureAndBoxFrames) {
  give_template(60, 40);
  doc_.m_templateCurrent = "   (Current image: t.pgm)";
  doc_.m_boxes = {{10, 30, 20, 45}, {5, 26, 5, 26}};
  RecordingCanvas canvas(100, 100);
  left_.OnDraw(canvas);
  EXPECT_EQ(canvas.calls_of(Kind::Text)[0].text, "     Template Image View   (Current image: t.pgm)");
  const auto pictures = canvas.calls_of(Kind::Picture);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0], (Call{Kind::Picture, 0, 25, 60, 40, 0, {}}));
  const auto frames = canvas.calls_of(Kind::FrameRect);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Call{Kind::FrameRect, 10, 30, 20, 45, kCyan, {}}));
  // The frame lies inside, right and bottom exclusive.
  EXPECT_EQ(canvas.pixel(10, 30), kCyan);
  EXPECT_EQ(canvas.pixel(19, 44), kCyan);
  EXPECT_EQ(canvas.pixel(19, 37), kCyan);
  EXPECT_EQ(canvas.pixel(20, 45), 0x808080u);
  EXPECT_EQ(canvas.pixel(15, 37), 0x808080u);
  // Picture pixel (0, 0) sits below the band.
  EXPECT_EQ(canvas.pixel(0, 25), 0x808080u);
  EXPECT_EQ(canvas.pixel(60, 25), 0u);
}

TEST_F(Panes, FeaturePaneDrawsCrossesAndHullsWhileGrouping) {
  RecordingCanvas bare;
  doc_.m_featureCentres = {{30, 20}};
  feature_.OnDraw(bare);
  EXPECT_TRUE(bare.calls_of(Kind::Picture).empty());
  EXPECT_EQ(bare.calls_of(Kind::Line).size(), 4u);  // the band's frame only

  doc_.m_featureDisplay =
      std::make_unique<PanePicture>(SharedPicture(), Raster<uint8_t>(), std::vector<int64_t>(), 80 * 60);
  doc_.m_featureWidth = 80;
  doc_.m_featureHeight = 60;
  doc_.m_featureCentres = {{30, 20}, {0, 0}};
  const PointList triangle{{10, 10}, {40, 10}, {40, 30}};
  doc_.m_featureHulls = {triangle, {{1, 1}, {2, 2}}, {}};
  RecordingCanvas canvas(120, 100);
  feature_.OnDraw(canvas);
  EXPECT_EQ(canvas.calls_of(Kind::Picture)[0], (Call{Kind::Picture, 0, 25, 80, 60, 0, {}}));
  std::vector<Call> lines = canvas.calls_of(Kind::Line);
  lines.erase(lines.begin(), lines.begin() + 4);
  const std::vector<Call> expected{
      {Kind::Line, 30, 45, 37, 52, kWhite, {}}, {Kind::Line, 30, 45, 23, 52, kWhite, {}},
      {Kind::Line, 30, 45, 37, 38, kWhite, {}}, {Kind::Line, 30, 45, 23, 38, kWhite, {}},
      {Kind::Line, 0, 25, 7, 32, kWhite, {}},   {Kind::Line, 0, 25, -7, 32, kWhite, {}},
      {Kind::Line, 0, 25, 7, 18, kWhite, {}},   {Kind::Line, 0, 25, -7, 18, kWhite, {}},
      // Only the hull of three or more vertices: v0-v1, v1-v2, then v0-v2.
      {Kind::Line, 10, 35, 40, 35, kWhite, {}}, {Kind::Line, 40, 35, 40, 55, kWhite, {}},
      {Kind::Line, 10, 35, 40, 55, kWhite, {}}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(canvas.pixel(25, 35), kWhite);
  EXPECT_EQ(canvas.pixel(37, 52), kWhite);

  // After a robust Locate, the hull of a feature whose confidence is below
  // the limit is drawn in orange; its cross stays white.
  for (const double confidence : {0.31, 0.5}) {
    doc_.m_featureConfidence = {confidence, 0.1};
    RecordingCanvas warned(120, 100);
    feature_.OnDraw(warned);
    std::vector<Call> drawn = warned.calls_of(Kind::Line);
    drawn.erase(drawn.begin(), drawn.begin() + 4);
    std::vector<Call> coloured = expected;
    if (confidence < 0.5) {
      for (std::size_t k = 8; k < coloured.size(); ++k) coloured[k].rgb = 0xFF8000;
    }
    EXPECT_EQ(drawn, coloured) << confidence;
  }
  doc_.m_featureConfidence.clear();

  doc_.m_groupPoints = false;
  RecordingCanvas ungrouped;
  feature_.OnDraw(ungrouped);
  EXPECT_EQ(ungrouped.calls_of(Kind::Line).size(), 4u + 8u);
}

// ---- Box creation --------------------------------------------------------

TEST_F(Panes, ClicksWithoutTemplateDoNothing) {
  left_.OnLButtonDown(10, 40);
  left_.OnLButtonDown(20, 50);
  EXPECT_TRUE(left_host_.messages.empty());
  EXPECT_EQ(doc_.m_cornerClicks, 0);
  EXPECT_TRUE(doc_.m_boxes.empty());
}

struct Click {
  int32_t x, y;
};

class RefusedClicks : public Panes, public ::testing::WithParamInterface<Click> {};

TEST_P(RefusedClicks, WarnAndChangeNothing) {
  give_template(60, 40);  // accepted: 0 <= X < 60, 25 < Y < 65
  left_.OnLButtonDown(GetParam().x, GetParam().y);
  ASSERT_EQ(left_host_.messages.size(), 1u);
  EXPECT_EQ(left_host_.messages[0], (MessageBox{"Cursor outside of image.", "Outside image ..."}));
  EXPECT_EQ(doc_.m_cornerClicks, 0);
  EXPECT_EQ(doc_.m_boxCorners[0], (ImagePoint{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(OutsideThePicture, RefusedClicks,
                         ::testing::Values(Click{10, 25}, Click{10, 5}, Click{60, 40}, Click{10, 65},
                                           Click{-1, 40}, Click{std::numeric_limits<int32_t>::max(), 40},
                                           Click{10, std::numeric_limits<int32_t>::max()}),
                         [](const auto& info) {
                           return "x_" + test_names::number(info.param.x) + "_y_" + test_names::number(info.param.y);
                         });

// Clicks follow whether the picture is loaded, not whether the pane shows
// it: with every Show box unticked the pane has no picture of its own.
TEST_F(Panes, ClicksFollowTheLoadedPictureNotThePanePicture) {
  give_template(60, 40);
  doc_.m_templateDisplay.reset();
  left_.OnLButtonDown(10, 30);
  left_.OnLButtonDown(20, 40);
  ASSERT_EQ(doc_.m_boxes.size(), 1u);
  EXPECT_TRUE(left_host_.messages.empty());
  // A shown picture without a loaded one (no detector image) takes none.
  doc_.m_templateDetector.release();
  doc_.m_templateDisplay =
      std::make_unique<PanePicture>(SharedPicture(), Raster<uint8_t>(), std::vector<int64_t>(), 60 * 40);
  left_.OnLButtonDown(10, 30);
  EXPECT_EQ(doc_.m_cornerClicks, 2);
}

TEST_F(Panes, TwoAcceptedClicksMakeABoxInEitherOrder) {
  give_template(60, 40);
  left_.OnLButtonDown(30, 50);
  EXPECT_TRUE(doc_.m_boxes.empty());
  const int repaints = left_host_.repaints;
  left_.OnLButtonDown(0, 26);
  ASSERT_EQ(doc_.m_boxes.size(), 1u);
  EXPECT_EQ(doc_.m_boxes[0], (SelectionBox{0, 26, 30, 50}));
  EXPECT_EQ(left_host_.repaints, repaints + 1);
  // A refused click between the corners keeps the slot.
  left_.OnLButtonDown(0, 26);
  left_.OnLButtonDown(100, 100);
  left_.OnLButtonDown(59, 64);
  ASSERT_EQ(doc_.m_boxes.size(), 2u);
  EXPECT_EQ(doc_.m_boxes[1], (SelectionBox{0, 26, 59, 64}));
  EXPECT_EQ(doc_.m_cornerClicks, 4);
  EXPECT_EQ(left_host_.messages.size(), 1u);
  // Two clicks at one point give a box of zero size.
  left_.OnLButtonDown(5, 30);
  left_.OnLButtonDown(5, 30);
  EXPECT_EQ(doc_.m_boxes[2], (SelectionBox{5, 30, 5, 30}));
}

TEST_F(Panes, TheScrollPositionIsAddedToTheClick) {
  give_template(300, 300);
  left_host_.set_scroll_position({100, 50});
  left_.OnLButtonDown(10, 10);  // pane (110, 60)
  left_.OnLButtonDown(20, 30);  // pane (120, 80)
  ASSERT_EQ(doc_.m_boxes.size(), 1u);
  EXPECT_EQ(doc_.m_boxes[0], (SelectionBox{110, 60, 120, 80}));
  // A scrolled click that lands right of the picture is refused.
  left_host_.set_scroll_position({295, 0});
  left_.OnLButtonDown(10, 40);
  EXPECT_EQ(left_host_.messages.size(), 1u);
}

// The frames and lines the template pane draws over its picture.
std::vector<Call> overlay(CLeftImageView& pane) {
  RecordingCanvas canvas;
  pane.OnDraw(canvas);
  std::vector<Call> out;
  for (const Call& c : canvas.calls) {
    if (c.kind == Kind::FrameRect || (c.kind == Kind::Line && c.rgb == kCyan)) out.push_back(c);
  }
  return out;
}

// The first corner shows as a small cyan cross at once, and the box the
// next click would make follows the mouse as a rubber band, held inside the
// picture; the second click turns it into the box.
TEST_F(Panes, APendingCornerIsMarkedAndTheRubberBandFollowsTheMouse) {
  give_template(60, 40);  // pane rows 26 ... 64 and columns 0 ... 59 take clicks
  const int repaints = left_host_.repaints;
  left_.OnMouseMove(30, 50);
  EXPECT_EQ(left_host_.repaints, repaints);  // nothing pending: no repaint
  left_.OnLButtonDown(10, 30);
  EXPECT_EQ(left_host_.repaints, repaints + 1);
  EXPECT_TRUE(doc_.corner_pending());
  EXPECT_EQ(overlay(left_), (std::vector<Call>{{Kind::Line, 6, 30, 14, 30, kCyan, {}},
                                                {Kind::Line, 10, 26, 10, 34, kCyan, {}}}));
  left_.OnMouseMove(30, 50);
  EXPECT_EQ(left_host_.repaints, repaints + 2);
  std::vector<Call> drawn = overlay(left_);
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[0], (Call{Kind::FrameRect, 10, 30, 30, 50, kCyan, {}}));
  // Up and left of the corner, and beyond the picture: held at its edges.
  left_.OnMouseMove(-20, 5);
  EXPECT_EQ(overlay(left_)[0], (Call{Kind::FrameRect, 0, 26, 10, 30, kCyan, {}}));
  left_.OnMouseMove(500, 500);
  EXPECT_EQ(overlay(left_)[0], (Call{Kind::FrameRect, 10, 30, 59, 64, kCyan, {}}));
  // Scrolled, the band follows the picture position under the mouse.
  left_host_.set_scroll_position({5, 3});
  left_.OnMouseMove(20, 40);
  EXPECT_EQ(overlay(left_)[0], (Call{Kind::FrameRect, 10, 30, 25, 43, kCyan, {}}));
  left_.OnLButtonDown(20, 40);
  ASSERT_EQ(doc_.m_boxes.size(), 1u);
  EXPECT_EQ(doc_.m_boxes[0], (SelectionBox{10, 30, 25, 43}));
  EXPECT_FALSE(doc_.corner_pending());
  EXPECT_EQ(overlay(left_), (std::vector<Call>{{Kind::FrameRect, 10, 30, 25, 43, kCyan, {}}}));
  // The cross is clipped to the picture at its corner.
  left_host_.set_scroll_position({0, 0});
  left_.OnLButtonDown(0, 26);
  const std::vector<Call> corner = overlay(left_);
  ASSERT_EQ(corner.size(), 3u);  // the box and the cross; the band has no size yet
  EXPECT_EQ(corner[1], (Call{Kind::Line, 0, 26, 4, 26, kCyan, {}}));
  EXPECT_EQ(corner[2], (Call{Kind::Line, 0, 26, 0, 30, kCyan, {}}));
}

// Esc, Erase Boxes (through the document's cancel), Reset All and a new
// template cancel a pending corner; the next click starts a new box.
TEST_F(Panes, APendingCornerIsCancelled) {
  give_template(60, 40);
  EXPECT_FALSE(left_.OnKeyDown(kKeyEscape));  // nothing pending: not used
  left_.OnLButtonDown(10, 30);
  EXPECT_FALSE(left_.OnKeyDown('A'));
  EXPECT_TRUE(doc_.corner_pending());
  const int repaints = left_host_.repaints;
  EXPECT_TRUE(left_.OnKeyDown(kKeyEscape));
  EXPECT_FALSE(doc_.corner_pending());
  EXPECT_EQ(left_host_.repaints, repaints + 1);
  EXPECT_TRUE(overlay(left_).empty());
  EXPECT_EQ(doc_.m_cornerClicks, 0);
  left_.OnLButtonDown(20, 40);
  left_.OnLButtonDown(30, 50);
  ASSERT_EQ(doc_.m_boxes.size(), 1u);
  EXPECT_EQ(doc_.m_boxes[0], (SelectionBox{20, 40, 30, 50}));

  left_.OnLButtonDown(10, 30);
  doc_.OnNewDocument();
  EXPECT_FALSE(doc_.corner_pending());
  give_template(60, 40);
  left_.OnLButtonDown(20, 40);
  EXPECT_TRUE(doc_.m_boxes.empty());
  EXPECT_TRUE(doc_.corner_pending());
}

}  // namespace
}  // namespace korvane
