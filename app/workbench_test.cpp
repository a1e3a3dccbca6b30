// The control panel's commands, driven as a user would through the scripted
// form and panes, on small generated pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/document.h"
#include "app/map_budget.h"
#include "app/fields.h"
#include "app/resource.h"
#include "app/scripted.h"
#include "app/scripted_workbench.h"
#include "app/map_pipeline.h"
#include "app/views.h"
#include "core/display.h"
#include "core/image_io.h"
#include "core/memory.h"
#include "edge/edge_detector.h"
#include "picture/picture_writer.h"
#include "features/convex_hull.h"
#include "features/locate.h"
#include "picture/picture_writer.h"
#include "refine/robust_map.h"
#include "shape/matching.h"
#include "shape/random.h"
#include "shape/shape_context.h"
#include "testing/synthetic_scene.h"
#include "testing/test_files.h"

namespace korvane {
namespace {

namespace tp = test_files;

// The two sizes are also spelled out in the tests: the messages say "96 x 80", the memory figures
// use 7680 pixels (96 * 80), and the expected scroll size is 120 x 100. Changing a constant means
// working those numbers out again, along with the box corners drawn around the shapes.
constexpr int32_t kWidth = 96;
constexpr int32_t kHeight = 80;

// Every test drives the command panel through a scripted form and then reads the document, the
// panes and their hosts, which come from ScriptedWorkbench. GoogleTest builds a new fixture object
// for each test, so a test starts with an empty workspace. The picture directory is static and is
// shared by the tests of one suite.
class Workbench : public ::testing::Test, public ScriptedWorkbench {
 protected:
  // Runs once per suite, before its first test. The classes derived from this fixture inherit it
  // and count as suites of their own, so each of them gets its own directory and its own copies of
  // these pictures. dir_ has to be set first because path() reads it.
  static void SetUpTestSuite() {
    dir_ = new std::string(tp::make_temp_dir("korvane-workbench"));
    // Both pictures hold the same shapes; the test picture has them moved by (3, 2). That known
    // shift is the truth that the located features are measured against further down.
    tp::write_pgm_file(path("template.pgm"), synthetic::shapes_picture(kWidth, kHeight, 0, 0), kWidth, kHeight);
    tp::write_pgm_file(path("test.pgm"), synthetic::shapes_picture(kWidth, kHeight, 3, 2), kWidth, kHeight);
    // A single row of 201 pixels, chosen for its scroll size: a quarter more than 201 is 251.25,
    // so the test can see what happens to the fraction.
    tp::write_pgm_file(path("wide.pgm"), std::vector<uint8_t>(201, 7), 201, 1);
    // A bright horizontal band: two straight edges with nothing of the
    // template's shapes, so no alignment can be trusted.
    std::vector<uint8_t> band(std::size_t(kWidth) * kHeight, 40);
    // Rows 20 to 49 become 200 on a ground of 40, over the full width, so the edges are two
    // horizontal lines with no corner or end inside the picture.
    for (int32_t y = 20; y < 50; ++y) std::fill_n(band.begin() + y * kWidth, kWidth, uint8_t(200));
    tp::write_pgm_file(path("band.pgm"), band, kWidth, kHeight);
    // The shapes at a twelfth of their contrast: too few edges at threshold
    // 12, enough at the estimate. And a flat picture: none at either.
    for (const auto& [name, dx, dy] : {std::tuple{"low_template.pgm", 0, 0}, std::tuple{"low_test.pgm", 3, 2}}) {
      // A new picture is drawn on each pass because the pixels are changed in place. The offsets
      // match the normal pair, so the low-contrast pair has the same true shift of (3, 2).
      std::vector<uint8_t> low = synthetic::shapes_picture(kWidth, kHeight, dx, dy);
      // Integer division squeezes the range: the ground value 40 becomes 100 + 3 = 103, and even
      // 255 would become 100 + 21 = 121, so the sum cannot overflow a byte.
      for (uint8_t& v : low) v = uint8_t(100 + v / 12);
      tp::write_pgm_file(path(name), low, kWidth, kHeight);
    }
    tp::write_pgm_file(path("flat.pgm"), std::vector<uint8_t>(std::size_t(kWidth) * kHeight, 90), kWidth, kHeight);
    // The header is well formed but gives a size of 0 x 0. It therefore tests the check of the
    // dimensions and not the failure to open or recognise a file.
    std::ofstream(path("broken.pgm")) << "P5\n0 0\n255\n";
  }
  static void TearDownTestSuite() {
    // Files that tests saved or generated go as well. Until this point they stay visible to later
    // tests of the same suite, so a test must not write over a picture that SetUpTestSuite made.
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // Builds names inside the suite's directory for both input and output files. It dereferences
  // dir_, so it can be called only between the suite's set-up and its tear-down.
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  // The base class is constructed first and has already filled the panel, so the 80 written here
  // replaces the panel's own sample count. The fixed seed makes the sampled points repeatable from
  // test to test. Any test that resets the document has to set the 80 again, and has to reseed if
  // it depends on the same draws.
  Workbench() {
    random_source().seed(7);
    form.set_text(IDC_SAMPLED_PIXELS, "80");
  }

  // On a check box a click first flips the tick and then runs the command, so clicking twice
  // restores the setting but runs the command two times. Several tests depend on this.
  void click(int id) { form.click(panel, id); }
  // The answer to the file dialog must be queued before the click, since the dialog takes it while
  // the command runs. A click with nothing queued counts as a cancelled dialog.
  void load_template(const std::string& name = "template.pgm") {
    form.open_answers.push_back(path(name));
    click(IDC_LOAD_TEMPLATE);
  }
  void load_test(const std::string& name = "test.pgm") {
    form.open_answers.push_back(path(name));
    click(IDC_LOAD_TEST);
  }
  void detect_both() {
    click(IDC_TEMPLATE_EDGE_DETECT);
    click(IDC_TEST_EDGE_DETECT);
  }
  // Brings the workspace to a finished Map in the order the commands demand: both pictures, both
  // detections, then the map. The message that Map shows stays in the form, so tests that check
  // messages afterwards call take_messages() first. A failing ASSERT here leaves only this helper;
  // the calling test goes on.
  void map_ready() {
    load_template();
    load_test();
    detect_both();
    click(IDC_MAP);
    ASSERT_TRUE(doc.m_mapped);
  }
  // A box in picture pixels, clicked as its two corners.
  void draw_box(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // The pane's y counts from above its title band, so picture rows are shifted down by
    // kTitleBand. The stored box keeps these pane coordinates: corners (10, 10) and (48, 48) give
    // the box 10, 35, 48, 73. The first click only leaves a corner pending; the second one
    // completes the box.
    template_pane.OnLButtonDown(left, top + kTitleBand);
    template_pane.OnLButtonDown(right, bottom + kTitleBand);
  }
  // Hands over the messages so far and empties the list, so that the next check sees just what
  // came after. The explicit clear() is needed because a moved-from vector is valid but its
  // contents are unspecified.
  std::vector<MessageBox> take_messages() {
    std::vector<MessageBox> m = std::move(form.messages);
    form.messages.clear();
    return m;
  }
  // Expected list with exactly one message. Comparing whole lists makes a test fail on a surplus
  // message as well as on a wrong one, and on a wrong kind even when the text agrees.
  static std::vector<MessageBox> one(const std::string& message, const std::string& caption,
                                     MessageKind kind = MessageKind::Warning) {
    return {{message, caption, kind}};
  }
  // The button stands first and the five check boxes follow. InitialUpdateSetsThePanelDefaults
  // relies on that order when it skips the tick of index 0.
  const std::vector<int> kTemplateOptions{IDC_TEMPLATE_EDGE_DETECT, IDC_TEMPLATE_HYSTERESIS,
                                          IDC_TEMPLATE_THINNING,    IDC_TEMPLATE_SHOW_IMAGE,
                                          IDC_TEMPLATE_SHOW_EDGES,  IDC_TEMPLATE_SHOW_POINTS};
  const std::vector<int> kTestOptions{IDC_TEST_EDGE_DETECT,   IDC_TEST_HYSTERESIS,   IDC_TEST_THINNING,
                                      IDC_TEST_SHOW_IMAGE,    IDC_TEST_SHOW_EDGES,   IDC_TEST_SHOW_POINTS};

  static std::string* dir_;
};

std::string* Workbench::dir_ = nullptr;

// Without a picture the options of both sides are disabled yet already ticked, so a later load
// only has to enable them. The commands that are not tied to a loaded picture stay enabled, and
// they answer with a warning when something they need is absent.
TEST_F(Workbench, InitialUpdateSetsThePanelDefaults) {
  EXPECT_EQ(form.text(IDC_SAMPLED_PIXELS), "80");  // set by the fixture after the update
  EXPECT_EQ(form.text(IDC_ANGULAR_BINS), "10");
  EXPECT_EQ(form.text(IDC_RADIAL_BINS), "8");
  EXPECT_EQ(form.text(IDC_TEMPLATE_SIGMA), "1.5");
  EXPECT_EQ(form.text(IDC_TEMPLATE_THRESHOLD), "12");
  EXPECT_EQ(form.text(IDC_TEST_SIGMA), "1.5");
  EXPECT_EQ(form.text(IDC_TEST_THRESHOLD), "12");
  for (const std::vector<int>* ids : {&kTemplateOptions, &kTestOptions}) {
    for (std::size_t k = 0; k < ids->size(); ++k) {
      EXPECT_FALSE(form.enabled((*ids)[k])) << (*ids)[k];
      // Index 0 is the Edge Detect button, which has no tick to test.
      if (k > 0) {
        EXPECT_TRUE(form.checked((*ids)[k])) << (*ids)[k];
      }
    }
  }
  EXPECT_TRUE(form.checked(IDC_GROUP_POINTS));
  EXPECT_FALSE(form.checked(IDC_ROBUST_MAPPING));
  for (int id : {IDC_LOAD_TEMPLATE, IDC_LOAD_TEST, IDC_CLEAR_TEMPLATE, IDC_CLEAR_TEST, IDC_CLEAR_MAP, IDC_MAP,
                 IDC_ERASE_BOXES, IDC_LOCATE_FEATURES, IDC_REDUCE_OUTLIERS, IDC_GROUP_POINTS, IDC_ROBUST_MAPPING}) {
    EXPECT_TRUE(form.enabled(id)) << id;
  }
  EXPECT_EQ(form.progress(IDC_PROGRESS), 0);
}

// The return value tells whether the panel handled the command, not whether it succeeded. An edit
// field, the progress bar and the New command are turned down, while the save is accepted although
// it ends in a warning.
TEST_F(Workbench, OnCommandDispatchesButtonsAndSaves) {
  EXPECT_FALSE(panel.OnCommand(IDC_SAMPLED_PIXELS));
  EXPECT_FALSE(panel.OnCommand(IDC_PROGRESS));
  EXPECT_FALSE(panel.OnCommand(ID_FILE_NEW));
  EXPECT_TRUE(panel.OnCommand(ID_SAVE_FEATURE_IMAGE));
  EXPECT_EQ(take_messages(), one("Features have not been located.", "Features not located ..."));
}

// One command given to an empty workspace and the message it must answer with. The name becomes
// part of the GoogleTest test name, so it must be unique in the list and hold only letters, digits
// and underscores.
struct WarningCase {
  std::string name;
  int command;
  MessageBox expected;
};

class FreshWorkspaceWarnings : public Workbench, public ::testing::WithParamInterface<WarningCase> {};

// The form records a filter for each save dialog that opens, so an empty save_filters proves that
// the check comes before the dialog. The last three expectations show that a refused command
// leaves the document alone; for Group Points this means the setting stays true although the click
// has flipped the box.
TEST_P(FreshWorkspaceWarnings, WarnWithoutOpeningADialog) {
  click(GetParam().command);
  EXPECT_EQ(form.messages, std::vector<MessageBox>{GetParam().expected});
  EXPECT_TRUE(form.save_filters.empty());
  EXPECT_FALSE(doc.m_mapped);
  EXPECT_FALSE(doc.m_featureDisplay);
  EXPECT_TRUE(doc.m_groupPoints);
}

// The expected messages leave out the kind and so take the default of MessageBox. Map lacks
// everything at this point and names the template image first; the order of its further checks has
// a test of its own below.
INSTANTIATE_TEST_SUITE_P(
    Commands, FreshWorkspaceWarnings,
    ::testing::Values(
        WarningCase{"SaveTemplate", ID_SAVE_TEMPLATE_IMAGE,
                    {"Template image has not been loaded.", "Load template image ..."}},
        WarningCase{"SaveTest", ID_SAVE_TEST_IMAGE, {"Test image has not been loaded.", "Load test image ..."}},
        WarningCase{"SaveFeatures", ID_SAVE_FEATURE_IMAGE,
                    {"Features have not been located.", "Features not located ..."}},
        WarningCase{"Map", IDC_MAP, {"Template image not loaded.", "Load image ..."}},
        WarningCase{"Locate", IDC_LOCATE_FEATURES, {"Images have not been mapped.", "Map image ..."}},
        WarningCase{"Reduce", IDC_REDUCE_OUTLIERS, {"Images have not been mapped.", "Map image ..."}},
        WarningCase{"GroupPoints", IDC_GROUP_POINTS, {"Feature(s) not located.", "No features ..."}}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return info.param.name; });

// Supplies one missing condition at a time, so each click on Map gets one step further: template
// loaded, test loaded, template detected, test detected. The untouched progress list shows that
// all of these checks come before the work starts.
TEST_F(Workbench, MapChecksEachStepInOrder) {
  load_template();
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Test image not loaded.", "Load image ..."));
  load_test();
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Template image not edge detected.", "Load image ..."));
  click(IDC_TEMPLATE_EDGE_DETECT);
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Test image not edge detected.", "Load image ..."));
  EXPECT_TRUE(form.progress_positions.empty());
  EXPECT_FALSE(doc.m_mapped);
}

TEST_F(Workbench, LoadShowsThePictureAndEnablesItsOptions) {
  load_template();
  EXPECT_EQ(form.open_filters,
            std::vector<std::string>{"Pictures (*.pgm *.png *.tif *.tiff *.jpg *.jpeg *.bmp *.webp *.ppm)|*.pgm;*.png;"
                                     "*.tif;*.tiff;*.jpg;*.jpeg;*.bmp;*.webp;*.ppm|PGM Files (*.pgm)|*.pgm||"});
  ASSERT_TRUE(doc.m_templateDisplay);
  EXPECT_EQ(doc.m_templateWidth, kWidth);
  EXPECT_EQ(doc.m_templateHeight, kHeight);
  EXPECT_EQ(doc.m_templateCurrent, "   (Current image: template.pgm)");
  // The corner pixel has grey value 40, hexadecimal 28, and the display word repeats it in its
  // three colour bytes.
  EXPECT_EQ((*doc.m_templateDisplay)[0], 0x282828u);
  EXPECT_EQ(doc.m_templateDetector.width, kWidth);
  // The scroll area is a quarter larger than the picture in both directions: 96 * 5 / 4 = 120 and
  // 80 * 5 / 4 = 100.
  EXPECT_EQ(left_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{120, 100}));
  for (int id : kTemplateOptions) EXPECT_TRUE(form.enabled(id)) << id;
  for (int id : kTestOptions) EXPECT_FALSE(form.enabled(id)) << id;
  EXPECT_TRUE(form.messages.empty());

  form.open_answers.push_back(path("wide.pgm"));
  click(IDC_LOAD_TEST);
  // 201 * 5 / 4 is 251.25 and 1 * 5 / 4 is 1.25. The result 251 x 1 shows that the size is not
  // rounded up, which would give 252 x 2.
  EXPECT_EQ(right_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{251, 1}));
  for (int id : kTestOptions) EXPECT_TRUE(form.enabled(id)) << id;
}

// Load takes the picture by its content: a PNG's grey pixels, a PGM whose
// header stands on one line; a raw raster cut short is refused.
TEST_F(Workbench, LoadReadsPicturesOfTheCommonFormats) {
  const std::vector<uint8_t> pixels = synthetic::shapes_picture(kWidth, kHeight, 0, 0);
  DisplayBuffer grey;
  // Multiplying by 0x010101 copies the grey value into all three colour bytes, for example 0x28
  // into 0x282828. The PNG is thus a colour picture with equal channels, and loading it must give
  // back the plain grey bytes.
  for (uint8_t v : pixels) grey.push_back(uint32_t{v} * 0x010101u);
  ASSERT_TRUE(write_png(path("template.png"), grey, kWidth, kHeight));
  load_template("template.png");
  EXPECT_TRUE(form.messages.empty());
  EXPECT_EQ(doc.m_templateDetector.image, pixels);
  EXPECT_EQ(doc.m_templateWidth, kWidth);
  EXPECT_EQ(doc.m_templateHeight, kHeight);
  EXPECT_EQ(doc.m_templateCurrent, "   (Current image: template.png)");
  // Keeps the words shown for the PNG, because the next load replaces the display. The PGM with
  // the same pixels must then give an equal picture.
  const DisplayBuffer from_png = doc.m_templateDisplay->words();
  load_template();
  EXPECT_EQ(*doc.m_templateDisplay, from_png);

  // The header promises 3 x 1 pixels, and the raster is the three bytes after the single newline.
  // Binary mode keeps the stream from translating that newline on platforms where text mode would.
  std::ofstream(path("one_line.pgm"), std::ios::binary) << "P5 3 1 255\nabc";
  load_test("one_line.pgm");
  EXPECT_TRUE(form.messages.empty());
  EXPECT_EQ(doc.m_testDetector.image, (std::vector<uint8_t>{'a', 'b', 'c'}));

  // 3 x 2 needs six bytes and only three follow, hence "3 pixels early" in the message. The
  // picture from the one-line file must still be in the detector afterwards, so the failed load
  // may not have touched it.
  std::ofstream(path("short.pgm"), std::ios::binary) << "P5\n3 2\n255\nabc";
  load_test("short.pgm");
  EXPECT_EQ(take_messages(), one("Cannot read the picture \"short.pgm\": The picture ends 3 pixels early: the header "
                                 "promises 3 x 2.",
                                 "Load test image ...", MessageKind::Error));
  EXPECT_EQ(doc.m_testDetector.image, (std::vector<uint8_t>{'a', 'b', 'c'}));
}

// A cancelled dialog is not an error: it shows no message and causes no repaint, and the picture
// loaded before stays.
TEST_F(Workbench, CancelledLoadChangesNothing) {
  load_template();
  const int repaints = left_host.repaints;
  click(IDC_LOAD_TEMPLATE);  // no queued answer: cancelled
  EXPECT_TRUE(form.messages.empty());
  EXPECT_EQ(left_host.repaints, repaints);
  EXPECT_TRUE(doc.m_templateDisplay);
}

TEST_F(Workbench, UnreadablePictureLeavesEverythingAsItWas) {
  map_ready();
  draw_box(10, 10, 40, 40);
  take_messages();
  // Copies of everything a load could disturb. The counts of repaints and scroll sizes are taken
  // too, because a load that put equal values back would otherwise go unnoticed.
  const DisplayBuffer display = doc.m_templateDisplay->words();
  const PointList points = doc.m_templatePoints;
  const auto edges = doc.m_templateDetector.edge_map;
  const int repaints = left_host.repaints;
  const std::size_t scrolls = left_host.scroll_sizes.size();

  // Two different failures are tried, one on each side: a file that cannot be opened, and one that
  // opens but has an impossible size. The caption names the side, and the message quotes the bare
  // file name without its directory.
  load_template("missing.pgm");
  EXPECT_EQ(take_messages(), one("Cannot read the picture \"missing.pgm\": The file cannot be opened.",
                                 "Load template image ...", MessageKind::Error));
  load_test("broken.pgm");
  EXPECT_EQ(take_messages(),
            one("Cannot read the picture \"broken.pgm\": The picture's width and height must be greater than 0.",
                "Load test image ...", MessageKind::Error));
  EXPECT_EQ(*doc.m_templateDisplay, display);
  EXPECT_EQ(doc.m_templatePoints, points);
  EXPECT_EQ(doc.m_templateDetector.edge_map, edges);
  // The box and the map depend on the pictures. They may only go once a new picture has really
  // been read, so the failed loads keep them.
  EXPECT_EQ(doc.m_boxes.size(), 1u);
  EXPECT_TRUE(doc.m_mapped);
  EXPECT_EQ(doc.m_templateCurrent, "   (Current image: template.pgm)");
  EXPECT_EQ(doc.m_testCurrent, "   (Current image: test.pgm)");
  EXPECT_EQ(left_host.repaints, repaints);
  EXPECT_EQ(left_host.scroll_sizes.size(), scrolls);
  for (int id : kTemplateOptions) EXPECT_TRUE(form.enabled(id));
}

// Boxes are drawn on the template picture, so they end with it but survive a new test picture. The
// sampled points go with the picture they came from, and the map ends in either case because it
// needs the pair.
TEST_F(Workbench, LoadingTheTemplateRemovesBoxesLoadingTheTestKeepsThem) {
  map_ready();
  draw_box(10, 10, 40, 40);
  click(IDC_LOCATE_FEATURES);
  ASSERT_TRUE(doc.m_featureDisplay);
  load_test();
  EXPECT_EQ(doc.m_boxes.size(), 1u);
  EXPECT_TRUE(doc.m_testPoints.empty());
  EXPECT_FALSE(doc.m_templatePoints.empty());
  EXPECT_FALSE(doc.m_mapped);
  template_pane.OnLButtonDown(30, 40);  // a pending corner, cancelled by the new template
  load_template();
  EXPECT_TRUE(doc.m_boxes.empty());
  EXPECT_TRUE(doc.m_templatePoints.empty());
  EXPECT_FALSE(doc.corner_pending());
  // Loading a test picture leaves a pending corner; clearing the template
  // cancels it.
  template_pane.OnLButtonDown(30, 40);
  load_test();
  EXPECT_TRUE(doc.corner_pending());
  click(IDC_CLEAR_TEMPLATE);
  EXPECT_FALSE(doc.corner_pending());
}

// Loading or clearing either picture ends the old pair's results: the map's
// and the located features, which the feature pane then no longer shows.
TEST_F(Workbench, LoadingOrClearingEitherPictureClearsTheResults) {
  // A command's pass must not depend on the one before, so each begins with a document reset. The
  // reset also restores the form, which is why the sample count is entered and Robust Mapping
  // ticked again. Robust mode is used so that m_robustMapped starts as true and its clearing can
  // be seen.
  for (const int command : {IDC_LOAD_TEMPLATE, IDC_LOAD_TEST, IDC_CLEAR_TEMPLATE, IDC_CLEAR_TEST}) {
    SCOPED_TRACE(command);
    doc.OnNewDocument();
    form.set_text(IDC_SAMPLED_PIXELS, "80");
    form.click(panel, IDC_ROBUST_MAPPING);
    map_ready();
    draw_box(10, 10, 40, 40);
    click(IDC_LOCATE_FEATURES);
    ASSERT_TRUE(doc.m_featureDisplay);
    ASSERT_TRUE(doc.m_robustMapped);
    take_messages();
    const int repaints = feature_host.repaints;
    // The two load commands need a file waiting for their dialog. The clear commands open none,
    // and an answer queued for them would be left over for the next pass.
    if (command == IDC_LOAD_TEMPLATE) form.open_answers.push_back(path("template.pgm"));
    if (command == IDC_LOAD_TEST) form.open_answers.push_back(path("test.pgm"));
    click(command);
    EXPECT_FALSE(doc.m_mapped);
    EXPECT_FALSE(doc.m_robustMapped);
    EXPECT_EQ(doc.m_quality, 0);
    EXPECT_TRUE(doc.m_matchedTestPoints.empty());
    EXPECT_FALSE(doc.m_featureDisplay);
    EXPECT_TRUE(doc.m_featureCentres.empty());
    EXPECT_TRUE(doc.m_featureCentresSubpixel.empty());
    EXPECT_TRUE(doc.m_featureHulls.empty());
    EXPECT_TRUE(doc.m_featurePoints.empty());
    // Exactly one more repaint: the feature pane must be told that its picture is gone, but not
    // several times for one command. Its scroll area falls back to the empty pane's 100 x 100.
    EXPECT_EQ(feature_host.repaints, repaints + 1);
    EXPECT_EQ(feature_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{100, 100}));
    RecordingCanvas canvas;
    feature_pane.OnDraw(canvas);
    EXPECT_TRUE(canvas.calls_of(RecordingCanvas::Kind::Picture).empty());
    // The refusals show that the panel's commands follow the cleared state too, and not only the
    // fields read above. After the loop the box is unticked again, so the closing part about a
    // failed load runs with a standard map.
    click(IDC_LOCATE_FEATURES);
    EXPECT_EQ(take_messages(), one("Images have not been mapped.", "Map image ..."));
    click(ID_SAVE_FEATURE_IMAGE);
    EXPECT_EQ(take_messages(), one("Features have not been located.", "Features not located ..."));
    form.click(panel, IDC_ROBUST_MAPPING);
  }
  // A load that fails keeps them.
  map_ready();
  click(IDC_LOCATE_FEATURES);
  load_test("missing.pgm");
  EXPECT_TRUE(doc.m_mapped);
  EXPECT_TRUE(doc.m_featureDisplay);
}

TEST_F(Workbench, ClearDisablesAndRechecksTheOptions) {
  // Clearing a side that holds no picture is accepted and still sets the pane to its empty size of
  // 100 x 100.
  click(IDC_CLEAR_TEST);  // never loaded
  EXPECT_EQ(right_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{100, 100}));
  map_ready();
  take_messages();
  draw_box(10, 10, 40, 40);
  // One box is unticked beforehand so that the test can tell a restored default from a tick that
  // was never changed.
  form.click(panel, IDC_TEMPLATE_SHOW_EDGES);  // unticked
  ASSERT_FALSE(form.checked(IDC_TEMPLATE_SHOW_EDGES));
  click(IDC_CLEAR_TEMPLATE);
  EXPECT_FALSE(doc.m_templateDisplay);
  EXPECT_TRUE(doc.m_templatePoints.empty());
  EXPECT_TRUE(doc.m_boxes.empty());
  EXPECT_TRUE(doc.m_templateCurrent.empty());
  EXPECT_TRUE(doc.m_templateDetector.image.empty());
  EXPECT_FALSE(doc.m_mapped);
  // The width keeps its old value after a clear, so it cannot be used to tell whether a picture is
  // loaded. The absent display and the empty detector image are what change here.
  EXPECT_EQ(doc.m_templateWidth, kWidth);
  EXPECT_EQ(left_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{100, 100}));
  EXPECT_TRUE(form.checked(IDC_TEMPLATE_SHOW_EDGES));
  for (int id : kTemplateOptions) EXPECT_FALSE(form.enabled(id));
  for (int id : kTestOptions) EXPECT_TRUE(form.enabled(id));
  // Its Edge Detect & Sample does nothing while there is no picture.
  panel.OnTemplateEdgeDetect();
  EXPECT_TRUE(form.messages.empty());
  EXPECT_TRUE(doc.m_templatePoints.empty());
}

// Puts every part of the session into a state that differs from its default before the reset:
// boxes, features, both mapping modes, an edited field and changed ticks. Without that, a field
// the reset forgot would still pass.
TEST_F(Workbench, ResetAllReturnsEveryCondition) {
  map_ready();
  draw_box(10, 10, 40, 40);
  click(IDC_LOCATE_FEATURES);
  form.click(panel, IDC_GROUP_POINTS);  // unticked, takes effect
  ASSERT_FALSE(doc.m_groupPoints);
  form.click(panel, IDC_ROBUST_MAPPING);
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_robustMapped);
  // Not used by any Map in this test; it only gives the reset an edited field to restore to 8.
  form.set_text(IDC_RADIAL_BINS, "3");
  doc.OnNewDocument();
  EXPECT_FALSE(doc.m_templateDisplay);
  EXPECT_FALSE(doc.m_testDisplay);
  EXPECT_FALSE(doc.m_featureDisplay);
  EXPECT_TRUE(doc.m_templatePoints.empty());
  EXPECT_TRUE(doc.m_boxes.empty());
  EXPECT_FALSE(doc.m_mapped);
  EXPECT_TRUE(doc.m_templateCurrent.empty());
  EXPECT_TRUE(doc.m_testCurrent.empty());
  EXPECT_EQ(form.text(IDC_RADIAL_BINS), "8");
  // The reset ticks the box again but leaves m_groupPoints at false, so the box and the setting
  // differ here. Code that needs the setting in force has to read the document, not the form.
  EXPECT_TRUE(form.checked(IDC_GROUP_POINTS));
  EXPECT_FALSE(doc.m_groupPoints);
  EXPECT_FALSE(form.checked(IDC_ROBUST_MAPPING));
  EXPECT_FALSE(doc.m_robustMapped);
  EXPECT_EQ(doc.m_quality, 0);
  for (int id : kTemplateOptions) EXPECT_FALSE(form.enabled(id));
  for (int id : kTestOptions) EXPECT_FALSE(form.enabled(id));
  take_messages();
  // Both commands must start their checks from the beginning again, as on a new workspace.
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Template image not loaded.", "Load image ..."));
  click(IDC_LOCATE_FEATURES);
  EXPECT_EQ(take_messages(), one("Images have not been mapped.", "Map image ..."));
}

// ---- Edge detection --------------------------------------------------------

TEST_F(Workbench, ThresholdZeroIsEstimatedAndAnnounced) {
  load_template();
  // "000" shows that the field is read as a number: any spelling of zero asks for the estimate.
  // The estimate is written back to the field, and the message must quote that same text.
  form.set_text(IDC_TEMPLATE_THRESHOLD, "000");
  click(IDC_TEMPLATE_EDGE_DETECT);
  const std::string estimate = form.text(IDC_TEMPLATE_THRESHOLD);
  ASSERT_FALSE(estimate.empty());
  EXPECT_NE(estimate, "000");
  EXPECT_EQ(take_messages(),
            one("Template view threshold estimated to be " + estimate + ".", "Threshold estimation ...",
                MessageKind::Information));
  // The next run uses the estimate, unless it was 0 itself.
  click(IDC_TEMPLATE_EDGE_DETECT);
  // The field now holds the estimate, so a normal run says nothing. If the estimate was 0, the
  // field still asks for an estimate and one more notice appears.
  EXPECT_EQ(take_messages().size(), estimate == "0" ? 1u : 0u);

  load_test();
  // An empty field reads as zero as well. Here an option box starts the detection, which estimates
  // and announces like the button but takes no samples, so the point list stays empty.
  form.set_text(IDC_TEST_THRESHOLD, "");
  form.click(panel, IDC_TEST_HYSTERESIS);  // an option box estimates too
  EXPECT_EQ(take_messages(), one("Test view threshold estimated to be " + form.text(IDC_TEST_THRESHOLD) + ".",
                                 "Threshold estimation ...", MessageKind::Information));
  EXPECT_TRUE(doc.m_testPoints.empty());
}

// Fewer edge pixels than the count to sample: the warning says so at once
// with the count found; the detection is kept and shown (its edges help to
// pick a threshold), and the sampled list stays empty.
TEST_F(Workbench, SamplingMoreThanTheEdgePixelsSaysSoAndKeepsTheEdges) {
  map_ready();
  take_messages();
  // 5000 is within the range of allowed counts, so the request passes the first check and fails
  // only against the number of edges found. The picture has 7680 pixels, and the two ASSERTs make
  // sure the edge count lies between 0 and 5000.
  form.set_text(IDC_SAMPLED_PIXELS, "5000");
  for (const bool is_template : {true, false}) {
    SCOPED_TRACE(is_template);
    const int repaints = (is_template ? left_host : right_host).repaints;
    click(is_template ? IDC_TEMPLATE_EDGE_DETECT : IDC_TEST_EDGE_DETECT);
    const EdgeDetector& d = is_template ? doc.m_templateDetector : doc.m_testDetector;
    const auto found = std::count_if(d.edge_map.begin(), d.edge_map.end(), [](uint8_t e) { return e != 0; });
    ASSERT_GT(found, 0);
    ASSERT_LT(found, 5000);
    EXPECT_EQ(take_messages(), one("Only " + std::to_string(found) + " edge pixels were found in the " +
                                       (is_template ? "template" : "test") +
                                       " image, fewer than the 5000 to sample. Lower the threshold (0 estimates "
                                       "it) or the number of sampled pixels.",
                                   "Edge detection ..."));
    EXPECT_TRUE((is_template ? doc.m_templatePoints : doc.m_testPoints).empty());
    const std::unique_ptr<PanePicture>& shown = is_template ? doc.m_templateDisplay : doc.m_testDisplay;
    ASSERT_TRUE(shown);
    // The expected picture has grey and edges but no sampled points, which shows that the pane was
    // rebuilt from the new detection. It is repainted once, even though the command ended in a
    // warning.
    EXPECT_EQ(*shown, display_grey_edges(d.image.data(), d.edge_map.data(), int64_t(kWidth) * kHeight, kEdgeColour));
    EXPECT_EQ((is_template ? left_host : right_host).repaints, repaints + 1);
    EXPECT_FALSE(doc.m_mapped);
  }
  // Map judges a picture by its sampled points. With an empty list it calls the template not edge
  // detected, although its edge map is there and visible.
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Template image not edge detected.", "Load image ..."));
}

// Text for the sigma field and the refusal it must bring. A case with an empty message requires
// only that some non-empty sentence is shown, so those tests do not depend on the detector's
// wording.
struct SigmaCase {
  std::string name;
  std::string text;
  std::string message;  // empty: the detector's own sentence
};

class BadSigma : public Workbench, public ::testing::WithParamInterface<SigmaCase> {};

// Copies the points, picture and rasters of a finished map, then runs the detection with an
// unusable sigma. Both ways into the detection are tried, the button and an option box, and
// neither may leave a half-finished result behind.
TEST_P(BadSigma, IsRefusedAndChangesNothing) {
  map_ready();
  take_messages();
  const PointList points = doc.m_templatePoints;
  const DisplayBuffer display = doc.m_templateDisplay->words();
  const GreyImage image = doc.m_templateDetector.image;
  const auto edges = doc.m_templateDetector.edge_map;
  const auto smoothed = doc.m_templateDetector.smoothed;
  const std::vector<int32_t> kernel = doc.m_templateDetector.kernel;
  const int repaints = left_host.repaints;
  form.set_text(IDC_TEMPLATE_SIGMA, GetParam().text);
  // The zero would ask for an estimate. That the field still reads "0" afterwards proves that
  // sigma is refused before a threshold is estimated and written back.
  form.set_text(IDC_TEMPLATE_THRESHOLD, "0");
  for (int id : {IDC_TEMPLATE_EDGE_DETECT, IDC_TEMPLATE_THINNING}) {
    click(id);
    const std::vector<MessageBox> shown = take_messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Edge detection ...");
    if (!GetParam().message.empty()) {
      EXPECT_EQ(shown[0].message, GetParam().message);
    }
    EXPECT_FALSE(shown[0].message.empty());
  }
  EXPECT_EQ(form.text(IDC_TEMPLATE_THRESHOLD), "0");
  EXPECT_EQ(doc.m_templatePoints, points);
  EXPECT_EQ(*doc.m_templateDisplay, display);
  EXPECT_EQ(doc.m_templateDetector.image, image);
  EXPECT_EQ(doc.m_templateDetector.edge_map, edges);
  EXPECT_EQ(doc.m_templateDetector.smoothed, smoothed);
  EXPECT_EQ(doc.m_templateDetector.kernel, kernel);
  EXPECT_TRUE(doc.m_mapped);
  EXPECT_EQ(left_host.repaints, repaints);
}

// The first four texts give no number above zero and share the panel's sentence. 1e300 is a finite
// double but far too large, and 1e999 exceeds the range of a double; both pass the first check and
// are refused with another sentence.
INSTANTIATE_TEST_SUITE_P(
    Sigma, BadSigma,
    ::testing::Values(SigmaCase{"NotANumber", "abc", "Sigma must be a number greater than 0."},
                      SigmaCase{"Zero", "0", "Sigma must be a number greater than 0."},
                      SigmaCase{"Negative", "-1.5", "Sigma must be a number greater than 0."},
                      SigmaCase{"Empty", "", "Sigma must be a number greater than 0."},
                      SigmaCase{"TooLarge", "1e300", ""}, SigmaCase{"Infinite", "1e999", ""}),
    [](const ::testing::TestParamInfo<SigmaCase>& info) { return info.param.name; });

// The document's detector ends up holding exactly what a detection of its own
// picture holds, whichever of the picture's controls ran it.
TEST_F(Workbench, TheDetectorHoldsTheWholeFreshDetection) {
  load_template();
  form.set_text(IDC_TEMPLATE_SIGMA, "2");
  // The button runs with thinning ticked, as the panel starts. The click on the thinning box then
  // unticks it and detects again, so the comparison covers both settings; the direct run reads the
  // tick from the form to follow.
  for (int id : {IDC_TEMPLATE_EDGE_DETECT, IDC_TEMPLATE_THINNING}) {
    click(id);
    const EdgeDetector& d = doc.m_templateDetector;
    // A separate detector on the same pixels serves as the reference. Hysteresis is passed as true
    // because its box is still ticked, and 12 is the threshold in the panel's field.
    EdgeDetector direct(d.image, d.width, d.height);
    int32_t threshold = 12;
    run_edge_detector(direct, true, form.checked(IDC_TEMPLATE_THINNING), 2.0, threshold);
    EXPECT_EQ(d.edge_map, direct.edge_map) << id;
    EXPECT_EQ(d.edge_map_hi, direct.edge_map_hi) << id;
    EXPECT_EQ(d.smoothed, direct.smoothed) << id;
    EXPECT_EQ(d.diff_x, direct.diff_x) << id;
    EXPECT_EQ(d.diff_down, direct.diff_down) << id;
    EXPECT_EQ(d.kernel, direct.kernel) << id;
    EXPECT_EQ(d.kernel_size, direct.kernel_size) << id;
    EXPECT_EQ(d.kernel_norm, direct.kernel_norm) << id;
    EXPECT_EQ(d.kernel_norm_wide, direct.kernel_norm_wide) << id;
    EXPECT_EQ(d.low_threshold, direct.low_threshold) << id;
  }
}

// The detection works on the loaded picture itself, never on a copy: the
// pixels the document holds after the first run (on a working detector of
// its own), re-runs and option boxes are the ones Load read, held by the
// detector and the pane that shows them alone again once the work is over.
TEST_F(Workbench, DetectionSharesTheLoadedPictureWithoutCopying) {
  load_template();
  // The address of the pixels, not their values, is what the test follows, since a copy would hold
  // equal values. The detector and the pane must both point to this address after every run.
  const uint8_t* pixels = doc.m_templateDetector.image.data();
  ASSERT_NE(pixels, nullptr);
  ASSERT_TRUE(doc.m_templateDisplay);
  EXPECT_EQ(doc.m_templateDisplay->grey().data(), pixels);
  // One owner is the detector and the other is the pane. A higher count after a run would mean
  // that a working detector still holds the picture.
  EXPECT_EQ(doc.m_templateDetector.image.owners(), 2);
  // The three clicks are the first run, a re-run and a run from an option box, which are the
  // different ways a detection can start.
  for (int id : {IDC_TEMPLATE_EDGE_DETECT, IDC_TEMPLATE_EDGE_DETECT, IDC_TEMPLATE_THINNING}) {
    click(id);
    EXPECT_EQ(doc.m_templateDetector.image.data(), pixels) << id;
    EXPECT_EQ(doc.m_templateDisplay->grey().data(), pixels) << id;
    EXPECT_EQ(doc.m_templateDetector.image.owners(), 2) << id;
  }
}

// Load shows the picture alone; a detection marks its edges in edge bits
// that re-runs and option boxes compose over again, as long as the edges are
// shown.
TEST_F(Workbench, ThePaneKeepsItsEdgeBitsBetweenReRuns) {
  load_template();
  ASSERT_TRUE(doc.m_templateDisplay);
  EXPECT_TRUE(doc.m_templateDisplay->edge_bits().empty());
  EXPECT_TRUE(doc.m_templateDisplay->point_pixels().empty());
  click(IDC_TEMPLATE_EDGE_DETECT);
  // Remembers where the bits are stored. An equal address after the next runs shows that the
  // storage was used again and not replaced.
  const uint8_t* bits = doc.m_templateDisplay->edge_bits().data();
  ASSERT_NE(bits, nullptr);
  click(IDC_TEMPLATE_EDGE_DETECT);
  EXPECT_EQ(doc.m_templateDisplay->edge_bits().data(), bits);
  // Unticks Show Image, so edges and points now lie on a black ground. The bits stay in place
  // because the edges are still shown.
  click(IDC_TEMPLATE_SHOW_IMAGE);
  EXPECT_EQ(doc.m_templateDisplay->edge_bits().data(), bits);
  const EdgeDetector& d = doc.m_templateDetector;
  EXPECT_EQ(doc.m_templateDisplay->words(),
            display_edges_points(d.edge_map.data(), kWidth, kHeight, doc.m_templatePoints, kEdgeColour, kPointColour));
  // Nothing over the picture: no edge bits nor point pixels at all.
  click(IDC_TEMPLATE_SHOW_IMAGE);
  // With the image ticked again, edges and points are switched off. The pane then holds the grey
  // picture alone and has given up both overlays.
  click(IDC_TEMPLATE_SHOW_EDGES);
  click(IDC_TEMPLATE_SHOW_POINTS);
  EXPECT_TRUE(doc.m_templateDisplay->edge_bits().empty());
  EXPECT_TRUE(doc.m_templateDisplay->point_pixels().empty());
  EXPECT_EQ(doc.m_templateDisplay->words(), display_grey(d.image.data(), int64_t(kWidth) * kHeight));
}

// A comma typed as the decimal separator reads as a point: "1,5" detects
// exactly as "1.5" does.
TEST_F(Workbench, ACommaSigmaReadsAsTheDecimalPoint) {
  load_template();
  click(IDC_TEMPLATE_EDGE_DETECT);
  const auto edges = doc.m_templateDetector.edge_map;
  const std::vector<int32_t> kernel = doc.m_templateDetector.kernel;
  form.set_text(IDC_TEMPLATE_SIGMA, "1,5");
  // Two clicks run the detection twice and bring thinning back to its first setting. The edge map
  // can then be compared with the one from "1.5", and no new points are sampled on the way.
  form.click(panel, IDC_TEMPLATE_THINNING);
  form.click(panel, IDC_TEMPLATE_THINNING);
  EXPECT_TRUE(form.messages.empty());
  EXPECT_EQ(doc.m_templateDetector.kernel, kernel);
  EXPECT_EQ(doc.m_templateDetector.edge_map, edges);
  // A counter-check: sigma 1 must give another kernel. Without it, the equal kernels above could
  // also come from a field that is never read.
  form.set_text(IDC_TEMPLATE_SIGMA, "1");
  form.click(panel, IDC_TEMPLATE_THINNING);
  form.click(panel, IDC_TEMPLATE_THINNING);
  EXPECT_NE(doc.m_templateDetector.kernel, kernel);
}

// Re-runs work in place on the document's rasters; with any change of
// options between them each leaves exactly what a new detector's run leaves.
TEST_F(Workbench, ReRunsInPlaceMatchANewDetection) {
  load_template();
  struct Run {
    const char* sigma;
    const char* threshold;
    bool hysteresis, thinning;
  };
  // The runs change sigma, threshold, hysteresis and thinning in mixed order, turning both options
  // on and off again. A value left in a raster by one run would therefore show in a later one. The
  // zero in the third run also covers the estimated threshold.
  const Run runs[] = {{"1.5", "12", false, false}, {"1.5", "12", true, false}, {"2", "0", true, true},
                      {"1", "5", false, true},     {"1.5", "12", true, true}};
  // Address of the horizontal difference raster after the previous run. It is null on the first
  // pass, when there is nothing to compare with; from the second pass on, the raster must stay
  // where it was.
  const int16_t* storage = nullptr;
  for (const Run& r : runs) {
    form.set_text(IDC_TEMPLATE_SIGMA, r.sigma);
    form.set_text(IDC_TEMPLATE_THRESHOLD, r.threshold);
    form.set_checked(IDC_TEMPLATE_HYSTERESIS, r.hysteresis);
    form.set_checked(IDC_TEMPLATE_THINNING, r.thinning);
    click(IDC_TEMPLATE_EDGE_DETECT);
    // Drops the notice that the run with threshold 0 gives. The messages are not the subject here.
    take_messages();
    const EdgeDetector& d = doc.m_templateDetector;
    if (storage != nullptr) {
      EXPECT_EQ(d.diff_x.data(), storage) << r.sigma;
    }
    storage = d.diff_x.data();
    EdgeDetector direct(d.image, d.width, d.height);
    // A fresh variable for each run. For the text "0" it starts at zero, so the reference detector
    // makes its own estimate and must arrive at the same rasters.
    int32_t threshold = std::atoi(r.threshold);
    run_edge_detector(direct, r.hysteresis, r.thinning, std::atof(r.sigma), threshold);
    const std::string run = std::string(r.sigma) + " " + r.threshold + " " + std::to_string(r.hysteresis) +
                            std::to_string(r.thinning);
    EXPECT_EQ(d.edge_map, direct.edge_map) << run;
    EXPECT_EQ(d.edge_map_hi, direct.edge_map_hi) << run;
    EXPECT_EQ(d.smoothed, direct.smoothed) << run;
    EXPECT_EQ(d.diff_x, direct.diff_x) << run;
    EXPECT_EQ(d.diff_y, direct.diff_y) << run;
    EXPECT_EQ(d.diff_up, direct.diff_up) << run;
    EXPECT_EQ(d.diff_down, direct.diff_down) << run;
    EXPECT_EQ(d.kernel, direct.kernel) << run;
    EXPECT_EQ(d.direction, direct.direction) << run;
    EXPECT_EQ(d.low_threshold, direct.low_threshold) << run;
    EXPECT_EQ(*doc.m_templateDisplay,
              display_grey_edges_points(d.image.data(), direct.edge_map.data(), d.width, d.height,
                                        doc.m_templatePoints, kEdgeColour, kPointColour))
        << run;
  }
}

TEST_F(Workbench, OptionBoxesRedetectButKeepPointsAndMapping) {
  map_ready();
  take_messages();
  const PointList points = doc.m_templatePoints;
  // The leading number counts and the letters after it are ignored, so this is sigma 2.5 and not a
  // refusal. The option box then detects again, but the sampled points and the map stay as they
  // are.
  form.set_text(IDC_TEMPLATE_SIGMA, "2.5abc");
  form.click(panel, IDC_TEMPLATE_SHOW_EDGES);
  EXPECT_EQ(doc.m_templatePoints, points);
  EXPECT_TRUE(doc.m_mapped);
  EXPECT_GT(doc.m_templateDetector.kernel_size, 0);
  // All three Show boxes off: the pane has no picture, but the picture is
  // still loaded. Save says there is nothing shown; Map maps, and the
  // template pane takes box corners over the black area.
  form.click(panel, IDC_TEMPLATE_SHOW_IMAGE);
  form.click(panel, IDC_TEMPLATE_SHOW_POINTS);
  EXPECT_FALSE(doc.m_templateDisplay);
  click(ID_SAVE_TEMPLATE_IMAGE);
  EXPECT_EQ(take_messages(), one("The template pane shows nothing to save. Tick Show Image, Show Edges or Show "
                                 "Sampled Pixels.",
                                 "Save image ..."));
  EXPECT_TRUE(form.save_filters.empty());
  // Map works from the sampled points and the detector's rasters, so it does not matter that the
  // pane shows nothing.
  click(IDC_MAP);
  EXPECT_EQ(take_messages(),
            one("Template image mapped to test image.", "Images are mapped ...", MessageKind::Outcome));
  draw_box(10, 10, 40, 40);
  EXPECT_EQ(doc.m_boxes.size(), 1u);
  EXPECT_TRUE(left_host.messages.empty());
  form.click(panel, IDC_TEST_SHOW_IMAGE);
  form.click(panel, IDC_TEST_SHOW_EDGES);
  form.click(panel, IDC_TEST_SHOW_POINTS);
  click(ID_SAVE_TEST_IMAGE);
  EXPECT_EQ(take_messages(), one("The test pane shows nothing to save. Tick Show Image, Show Edges or Show "
                                 "Sampled Pixels.",
                                 "Save image ..."));
  form.click(panel, IDC_TEMPLATE_SHOW_IMAGE);
  ASSERT_TRUE(doc.m_templateDisplay);
  // Only Show Image is ticked now, so the pane must hold the plain grey picture with no edges or
  // points left from earlier.
  EXPECT_EQ(*doc.m_templateDisplay,
            display_grey(doc.m_templateDetector.image.data(), int64_t(kWidth) * kHeight));
  // The button resamples and clears the mapping.
  click(IDC_TEST_EDGE_DETECT);
  // New test points make the old fit meaningless, so the map ends. The template's points belong to
  // the other picture and stay.
  EXPECT_FALSE(doc.m_mapped);
  EXPECT_EQ(doc.m_templatePoints, points);
}

// ---- Map -------------------------------------------------------------------

TEST_F(Workbench, MapFitsAndReportsProgress) {
  map_ready();
  // The final 0 empties the bar once the work is done. A robust Map adds further steps between 75
  // and 100.
  EXPECT_EQ(form.progress_positions, (std::vector<int>{25, 75, 100, 0}));
  EXPECT_EQ(take_messages(),
            one("Template image mapped to test image.", "Images are mapped ...", MessageKind::Outcome));
  EXPECT_EQ(form.progress(IDC_PROGRESS), 0);
  // The matched list is a reordering of the test points.
  ASSERT_EQ(doc.m_matchedTestPoints.size(), doc.m_templatePoints.size());
  // Copies are sorted because the document's lists must keep their order: entry i of the matched
  // list is the partner of template point i. Sorted lists that agree prove that no test point was
  // lost or used twice.
  PointList matched = doc.m_matchedTestPoints;
  PointList test = doc.m_testPoints;
  std::sort(matched.begin(), matched.end(), point_less);
  std::sort(test.begin(), test.end(), point_less);
  EXPECT_EQ(matched, test);
  // The template points are the control points of the spline, so it carries template positions to
  // the test picture. This is the direction that Locate needs.
  EXPECT_EQ(doc.m_spline.control_points(), doc.m_templatePoints);
}

// Texts for the two bin fields and the refusal they must bring. Texts are used, not numbers,
// because the reading of the fields is part of what is tested.
struct BinCase {
  std::string name;
  std::string angular, radial;
  std::string refusal;  // empty: mapped
};

class BinCounts : public Workbench, public ::testing::WithParamInterface<BinCase> {};

// Exactly one message must appear, either the outcome or the refusal. The bar must stand at 0 in
// both cases, reached after the work or never left.
TEST_P(BinCounts, AreReadAsLeadingIntegers) {
  load_template();
  load_test();
  detect_both();
  form.set_text(IDC_ANGULAR_BINS, GetParam().angular);
  form.set_text(IDC_RADIAL_BINS, GetParam().radial);
  click(IDC_MAP);
  const bool mapped = GetParam().refusal.empty();
  EXPECT_EQ(doc.m_mapped, mapped);
  const std::vector<MessageBox> shown = take_messages();
  ASSERT_EQ(shown.size(), 1u);
  if (mapped) {
    EXPECT_EQ(shown[0].caption, "Images are mapped ...");
  } else {
    // Refused before the work: the progress bar never moves.
    EXPECT_EQ(shown[0], (MessageBox{GetParam().refusal, "Map image ...", MessageKind::Warning}));
    EXPECT_TRUE(form.progress_positions.empty());
  }
  EXPECT_EQ(form.progress(IDC_PROGRESS), 0);
}

// Both ends of the ranges are allowed: the cases below map with 64 and 32 bins and with 1 and 1,
// and are refused with 65, 33 and 0.
const std::string kAngularRange = "The number of angular bins must be between 1 and 64.";
const std::string kRadialRange = "The number of radial bins must be between 1 and 32.";

// The case " +10abc" has a leading blank, a sign and trailing letters and still reads as 10. A
// text without digits reads as 0 and so falls out of the range. In the last case both fields are
// wrong, 65 and 0, and the angular message shows that this field is checked first.
INSTANTIATE_TEST_SUITE_P(Bins, BinCounts,
                         ::testing::Values(BinCase{"Defaults", "10", "8", ""},
                                           BinCase{"TrailingLetters", " +10abc", "8xyz", ""},
                                           BinCase{"Largest", "64", "32", ""}, BinCase{"Smallest", "1", "1", ""},
                                           BinCase{"RadialZero", "10", "0", kRadialRange},
                                           BinCase{"RadialNoDigits", "10", "abc", kRadialRange},
                                           BinCase{"RadialTooMany", "10", "33", kRadialRange},
                                           BinCase{"AngularZero", "0", "8", kAngularRange},
                                           BinCase{"AngularEmpty", "", "8", kAngularRange},
                                           BinCase{"AngularNegative", "-3", "8", kAngularRange},
                                           BinCase{"AngularTooMany", "65", "0", kAngularRange}),
                         [](const ::testing::TestParamInfo<BinCase>& info) { return info.param.name; });

// Fixes the memory Map's check sees for one test.
struct InjectedMemory {
  // The setting is global to the program, so the destructor puts it back to 0, which ends the
  // fixed figure. Doing this in a destructor covers a test that leaves early at a failed ASSERT;
  // otherwise the tests after it would run with too little memory.
  explicit InjectedMemory(int64_t bytes) { set_available_memory(bytes); }
  ~InjectedMemory() { set_available_memory(0); }
};

TEST_F(Workbench, MapRefusesWhatTheMemoryCannotHoldBeforeAnyWork) {
  map_ready();
  take_messages();
  const PointList matched = doc.m_matchedTestPoints;
  form.progress_positions.clear();
  // One million bytes, shown as "1.0 MB" in the message. The std::optional lets the test end the
  // limit in the middle with reset() and then repeat the Map.
  std::optional<InjectedMemory> memory(std::in_place, 1000 * 1000);

  click(IDC_MAP);
  ASSERT_EQ(form.messages.size(), 1u);
  EXPECT_EQ(form.messages[0].caption, "Map image ...");
  EXPECT_EQ(form.messages[0].kind, MessageKind::Warning);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
  // number of bytes needed is left open, since it depends on the sizes of the tables; the
  // available amount is checked in the next expectation.
  EXPECT_EQ(form.messages[0].message.rfind("Map of 80 template and 80 test points with 8 radial and 10 angular bins "
                                           "needs about ",
                                           0),
            0u);
  EXPECT_NE(form.messages[0].message.find(" of memory; 1.0 MB is available. Sample fewer pixels or use fewer bins."),
            std::string::npos);
  take_messages();
  EXPECT_TRUE(form.progress_positions.empty());  // nothing started
  EXPECT_TRUE(doc.m_mapped);                     // the previous map stays
  EXPECT_EQ(doc.m_matchedTestPoints, matched);

  // The same limit with Robust Mapping ticked: the refusal must name the mode, so that the user
  // can tell which work the figure belongs to.
  form.set_checked(IDC_ROBUST_MAPPING, true);
  click(IDC_MAP);
  ASSERT_EQ(form.messages.size(), 1u);
  EXPECT_NE(form.messages[0].message.find("angular bins in Robust Mapping mode needs about"), std::string::npos);
  take_messages();

  // What fits runs as before.
  form.set_checked(IDC_ROBUST_MAPPING, false);
  memory.reset();
  click(IDC_MAP);
  EXPECT_EQ(take_messages(),
            one("Template image mapped to test image.", "Images are mapped ...", MessageKind::Outcome));
}

// Load counts the other picture's detection still to come, Edge Detect &
// Sample the picture's detection, and Robust Mapping its own stage; each
// refuses before any work, under its caption, and leaves the document as it
// was.
TEST_F(Workbench, PictureCommandsRefuseWhatTheMemoryCannotHold) {
  load_template();
  take_messages();
  // The new test picture counts 13 bytes a pixel for loading and detecting, and the template, not
  // yet detected, 12 more. That is 7680 * 25 = 192000 bytes, and the limit is one byte below it.
  // The message shows 191.9 KB, not 192.0, so the available amount is cut off and not rounded.
  std::optional<InjectedMemory> memory(std::in_place, 7680 * 25 - 1);  // 96 x 80 pixels at 13 + 12 B
  load_test();
  EXPECT_EQ(take_messages(), one("The picture is 96 x 80 pixels and needs about 192.0 KB to load and edge-detect "
                                 "beside the 96 x 80 template picture; 191.9 KB is available.",
                                 "Load test image ..."));
  EXPECT_FALSE(doc.test_loaded());
  EXPECT_FALSE(form.enabled(IDC_TEST_EDGE_DETECT));

  // emplace() first destroys the old object, which sets the figure to 0, and then sets the new
  // one; the other order would leave no limit. The detection needs 7680 * 12 = 92160 bytes. One
  // byte less gives the same 92.1 KB after cutting, so the message shows two equal amounts.
  memory.emplace(7680 * 12 - 1);
  click(IDC_TEMPLATE_EDGE_DETECT);
  EXPECT_EQ(take_messages(), one("The picture is 96 x 80 pixels and needs about 92.1 KB to edge-detect; 92.1 KB "
                                 "is available.",
                                 "Edge detection ..."));
  EXPECT_TRUE(doc.m_templateDetector.edge_map.empty());
  EXPECT_TRUE(doc.m_templatePoints.empty());

  memory.reset();
  load_test();
  detect_both();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_mapped);
  take_messages();
  const PointList matched = doc.m_matchedTestPoints;
  form.set_checked(IDC_ROBUST_MAPPING, true);
  // The robust stage counts 4 bytes a pixel for both pictures: 2 * 7680 * 4 = 61440, again with
  // one byte too few. The standard Map just before ran without this limit, and its result must
  // survive the refusal.
  memory.emplace(2 * 7680 * 4 - 1);
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Robust Mapping of the 96 x 80 template and 96 x 80 test pictures needs about "
                                 "61.4 KB of memory; 61.4 KB is available. Untick Robust Mapping or use smaller "
                                 "pictures.",
                                 "Map image ..."));
  EXPECT_FALSE(doc.m_robustMapped);
  EXPECT_EQ(doc.m_matchedTestPoints, matched);

  memory.reset();
  click(IDC_MAP);
  EXPECT_TRUE(doc.m_robustMapped);
}

// Text for the sample count and the refusal it must bring; an empty refusal means that the
// sampling succeeds.
struct SampleCase {
  std::string name;
  std::string text;
  std::string refusal;  // empty: sampled
};

class SampleCounts : public Workbench, public ::testing::WithParamInterface<SampleCase> {};

// Edge Detect & Sample refuses a count the map cannot use before it
// detects anything; the option boxes, which do not sample, do not look at it.
TEST_P(SampleCounts, AreCheckedBeforeTheWork) {
  load_template();
  form.set_text(IDC_SAMPLED_PIXELS, GetParam().text);
  const int repaints = left_host.repaints;
  click(IDC_TEMPLATE_EDGE_DETECT);
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(form.messages.empty());
    // The list must hold exactly the requested number of points. The expected number is read with
    // the panel's own parser, so the test follows the field's rules.
    EXPECT_EQ(doc.m_templatePoints.size(), std::size_t(parse_digits_field(GetParam().text)));
    return;
  }
  EXPECT_EQ(take_messages(), one(GetParam().refusal, "Edge detection ..."));
  EXPECT_TRUE(doc.m_templatePoints.empty());
  EXPECT_TRUE(doc.m_templateDetector.edge_map.empty());
  EXPECT_EQ(left_host.repaints, repaints);
  // The refused count is still in the field, yet the option box detects without a word. This also
  // shows that the edge map was empty before because of the refusal and not because of the
  // picture.
  form.click(panel, IDC_TEMPLATE_SHOW_EDGES);
  EXPECT_TRUE(form.messages.empty());
  EXPECT_FALSE(doc.m_templateDetector.edge_map.empty());
}

// The limits are inclusive: 3 is accepted below, while 2 and 20001 are refused. The two messages
// differ in the first part, so the user is told which way to go.
const std::string kTooFew =
    "Sample at least 3 pixels per picture (the number of sampled pixels must be between 3 and 20000).";
const std::string kTooMany =
    "Sample at most 20000 pixels per picture (the number of sampled pixels must be between 3 and 20000).";

// 999999999999 does not fit into 32 bits. It must still be reported as too many and may not wrap
// round to some accepted or small number.
INSTANTIATE_TEST_SUITE_P(Samples, SampleCounts,
                         ::testing::Values(SampleCase{"Three", "3", ""}, SampleCase{"Empty", "", kTooFew},
                                           SampleCase{"Zero", "0", kTooFew}, SampleCase{"One", "1", kTooFew},
                                           SampleCase{"Two", "2", kTooFew}, SampleCase{"Above", "20001", kTooMany},
                                           SampleCase{"Huge", "999999999999", kTooMany}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) { return info.param.name; });

TEST_F(Workbench, AFailedMapKeepsThePreviousFit) {
  map_ready();
  take_messages();
  // The fit of the first Map, kept to prove later that the second one really differs. The matrix
  // is flattened into a vector row by row so that whole fits can be compared with one expectation.
  const matrixT<double> coefficients = doc.m_spline.coefficients();
  const PointList control = doc.m_spline.control_points();
  const PointList matched = doc.m_matchedTestPoints;
  std::vector<double> before;
  for (uint32_t i = 0; i < coefficients.rows(); ++i)
    for (uint32_t j = 0; j < coefficients.columns(); ++j) before.push_back(coefficients(i, j));
  // Resample the test picture so a refit would change the spline, then fail.
  click(IDC_TEST_EDGE_DETECT);
  // The random source has moved on since the first sampling, so the test points are others and
  // this Map gives another spline. The failing Map below must keep this second fit, not the first.
  click(IDC_MAP);
  take_messages();
  ASSERT_TRUE(doc.m_mapped);
  const matrixT<double> refit = doc.m_spline.coefficients();
  std::vector<double> after_refit;
  for (uint32_t i = 0; i < refit.rows(); ++i)
    for (uint32_t j = 0; j < refit.columns(); ++j) after_refit.push_back(refit(i, j));

  // A repeated template point, which sampling never gives, fails the shape
  // contexts inside the work.
  doc.m_templatePoints[1] = doc.m_templatePoints[0];
  form.progress_positions.clear();
  click(IDC_MAP);
  // The text comes from an exception thrown inside the computation, so the failure happens after
  // the progress bar has started. The bar must still return to 0, and the message is of the kind
  // Error and not a warning.
  EXPECT_EQ(take_messages(), one("matrixT::operator(): Index out of range!", "Map image ...", MessageKind::Error));
  EXPECT_EQ(form.progress_positions.back(), 0);
  EXPECT_TRUE(doc.m_mapped);
  const matrixT<double> kept = doc.m_spline.coefficients();
  std::vector<double> now;
  for (uint32_t i = 0; i < kept.rows(); ++i)
    for (uint32_t j = 0; j < kept.columns(); ++j) now.push_back(kept(i, j));
  // The coefficients must be those of the last Map that succeeded. The control points equal the
  // first list because the template was never sampled again, and they do not contain the repeated
  // point.
  EXPECT_EQ(now, after_refit);
  EXPECT_EQ(doc.m_spline.control_points(), control);
  // Guards for the test itself: if the second sampling had given the same fit, keeping it could
  // not be told from going back to the first.
  EXPECT_NE(before, after_refit);
  EXPECT_NE(doc.m_matchedTestPoints, matched);
}

TEST_F(Workbench, AFailedMapLeavesAnUnmappedWorkspaceUnmapped) {
  load_template();
  load_test();
  detect_both();
  // Sampled template points all on one line leave the spline unsolvable;
  // Map says so before the work.
  doc.m_templatePoints = {{10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}, {60, 60}};
  doc.m_testPoints = {{11, 10}, {21, 20}, {31, 30}, {41, 40}, {51, 50}, {61, 60}};
  // Six points are enough in number; it is their position on one diagonal that makes the fit
  // impossible. The check sits before the work, so the progress list stays empty and no control
  // points are stored.
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("The sampled template points all lie on one line; the spline cannot be fitted.",
                                 "Map image ..."));
  EXPECT_TRUE(form.progress_positions.empty());
  EXPECT_FALSE(doc.m_mapped);
  EXPECT_TRUE(doc.m_spline.control_points().empty());
  EXPECT_EQ(form.progress(IDC_PROGRESS), 0);
}

// Every template point needs a partner of its own, so 80 template points against 40 test points
// are refused. With 30 against the same 40 the Map succeeds and ten test points are left over.
TEST_F(Workbench, ATestListShorterThanTheTemplateListIsRefused) {
  load_template();
  load_test();
  click(IDC_TEMPLATE_EDGE_DETECT);
  form.set_text(IDC_SAMPLED_PIXELS, "40");
  click(IDC_TEST_EDGE_DETECT);
  click(IDC_MAP);
  EXPECT_EQ(take_messages(),
            one("The test image has fewer sampled points than the template image. Sample both images with the "
                "same number of pixels.",
                "Load image ..."));
  EXPECT_TRUE(form.progress_positions.empty());
  EXPECT_FALSE(doc.m_mapped);
  // A longer test list is fine.
  form.set_text(IDC_SAMPLED_PIXELS, "30");
  click(IDC_TEMPLATE_EDGE_DETECT);
  click(IDC_MAP);
  EXPECT_TRUE(doc.m_mapped);
}

// ---- Features --------------------------------------------------------------

TEST_F(Workbench, TheTypicalRoadEndToEnd) {
  map_ready();
  take_messages();
  // The first two boxes enclose one shape each, and the third lies in the corner where there are
  // no edges. This gives two features that are found and one that is not in a single run.
  draw_box(10, 10, 48, 48);
  draw_box(50, 35, 82, 66);
  draw_box(1, 1, 2, 2);  // selects nothing
  ASSERT_EQ(doc.m_boxes.size(), 3u);
  // The box is stored in pane coordinates: rows 10 and 48 have become 35 and 73, so the title band
  // is 25 high.
  EXPECT_EQ(doc.m_boxes[0], (SelectionBox{10, 35, 48, 73}));
  click(IDC_LOCATE_FEATURES);
  // The box that selects nothing is named in a notice.
  EXPECT_EQ(take_messages(), one("Box 3 holds no sampled template points; nothing was located for it.",
                                 "Map image ...", MessageKind::Information));
  EXPECT_TRUE(left_host.messages.empty());
  EXPECT_EQ(doc.m_featureFound, (std::vector<bool>{true, true, false}));

  // Each box's points are its template points carried through the spline.
  ASSERT_EQ(doc.m_featurePoints.size(), 3u);
  PointList all;
  for (std::size_t k = 0; k < 3; ++k) {
    // Repeats the work of Locate by hand for one box. Apply changes the list in place, so the
    // selection has to be made first, in template coordinates, and the centre and the hull are
    // then taken from the mapped points.
    PointList expected = points_in_box(doc.m_templatePoints, doc.m_boxes[k]);
    doc.m_spline.Apply(expected);
    EXPECT_EQ(doc.m_featurePoints[k], expected) << k;
    EXPECT_EQ(doc.m_featureCentres[k], point_centroid(expected)) << k;
    EXPECT_EQ(doc.m_featureHulls[k], convex_hull(expected)) << k;
    all.insert(all.end(), expected.begin(), expected.end());
  }
  EXPECT_FALSE(doc.m_featurePoints[0].empty());
  // The entry of an empty box stays in the lists so that the indexes match the boxes. Its centre
  // (0, 0) is just a filler that could also be a real position, so m_featureFound is what tells
  // the two apart.
  EXPECT_EQ(doc.m_featureCentres[2], (ImagePoint{0, 0}));
  EXPECT_TRUE(doc.m_featureHulls[2].empty());
  // The square (centre about (28, 28)) moved by (3, 2).
  const ImagePoint square = point_centroid(points_in_box(doc.m_templatePoints, doc.m_boxes[0]));
  // The tolerance of 5 pixels is wide because the standard fit pairs points sampled independently
  // in the two pictures. The robust map further down is held to 1 pixel.
  EXPECT_NEAR(doc.m_featureCentres[0].x, square.x + 3, 5);
  EXPECT_NEAR(doc.m_featureCentres[0].y, square.y + 2, 5);

  ASSERT_TRUE(doc.m_featureDisplay);
  EXPECT_EQ(*doc.m_featureDisplay, display_edges_points(doc.m_testDetector.edge_map.data(), kWidth, kHeight, all,
                                                         kEdgeColour, kPointColour));
  EXPECT_EQ(doc.m_featureWidth, kWidth);
  EXPECT_EQ(doc.m_featureHeight, kHeight);
  EXPECT_EQ(feature_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{120, 100}));

  // The feature pane draws a cross for each box that located points (none
  // at the corner for the empty one) and the two real hulls.
  RecordingCanvas canvas;
  feature_pane.OnDraw(canvas);
  std::size_t hull_lines = 0;
  // A hull with n corners is drawn as n sides. Hulls with fewer than three corners enclose no area
  // and are not drawn, so they add nothing to the count.
  for (const PointList& hull : doc.m_featureHulls) hull_lines += hull.size() >= 3 ? hull.size() : 0;
  // Four strokes for each of the two marked centres, one for each hull side, and four besides that
  // do not depend on the boxes.
  EXPECT_EQ(canvas.calls_of(RecordingCanvas::Kind::Line).size(), 4 + 2 * 4 + hull_lines);
  for (const RecordingCanvas::Call& line : canvas.calls_of(RecordingCanvas::Kind::Line)) {
    // The centre (0, 0) of the empty box would land at x 0 just below the title band, so a stroke
    // from there would mean that it was marked after all.
    EXPECT_FALSE(line.a == 0 && line.b == kTitleBand) << "a stroke from the corner";
  }

  // The three Saves write the pane pictures.
  for (auto [command, name] : {std::pair{ID_SAVE_TEMPLATE_IMAGE, "t"}, std::pair{ID_SAVE_TEST_IMAGE, "s"},
                               std::pair{ID_SAVE_FEATURE_IMAGE, "f"}}) {
    // The names have no extension, so all three files are written as BMP and can be compared byte
    // for byte with write_bmp.
    form.save_answers.push_back(path(name));
    click(command);
  }
  EXPECT_TRUE(form.messages.empty());
  EXPECT_EQ(form.save_filters, std::vector<std::string>(3, "BMP Files (*.bmp)|*.bmp|PNG Files (*.png)|*.png||"));
  write_bmp(path("expected.bmp"), doc.m_featureDisplay->words(), kWidth, kHeight);
  EXPECT_EQ(tp::read_file(path("f")), tp::read_file(path("expected.bmp")));
  // The reference file is written over for the second comparison, so each check has to follow
  // directly on its own write.
  write_bmp(path("expected.bmp"), doc.m_templateDisplay->words(), kWidth, kHeight);
  EXPECT_EQ(tp::read_file(path("t")), tp::read_file(path("expected.bmp")));
  EXPECT_FALSE(tp::read_file(path("s")).empty());
}

TEST_F(Workbench, ReduceRecomputesFromTheTemplatePoints) {
  map_ready();
  draw_box(10, 10, 48, 48);
  draw_box(50, 35, 82, 66);
  click(IDC_LOCATE_FEATURES);
  const std::vector<PointList> located = doc.m_featurePoints;
  const PointList centres = doc.m_featureCentres;
  click(IDC_REDUCE_OUTLIERS);
  for (std::size_t k = 0; k < located.size(); ++k) {
    // The reduction is applied to the points located before, which gives the expected list; the
    // centre must then be that of the remaining points.
    EXPECT_EQ(doc.m_featurePoints[k], reduce_outliers(located[k], 0)) << k;
    EXPECT_EQ(doc.m_featureCentres[k], point_centroid(doc.m_featurePoints[k])) << k;
  }
  const std::vector<PointList> reduced = doc.m_featurePoints;
  // A second click must not thin out the points further, since the command starts from the
  // template points every time. Locate brings the full lists back for the same reason.
  click(IDC_REDUCE_OUTLIERS);
  EXPECT_EQ(doc.m_featurePoints, reduced);
  click(IDC_LOCATE_FEATURES);
  EXPECT_EQ(doc.m_featurePoints, located);
  EXPECT_EQ(doc.m_featureCentres, centres);
}

// Every box that located nothing is named, a line each; a box whose
// points all fall to the outlier reduction is told apart from one that
// holds none. The pane marks no centre for them, also after Erase Boxes.
TEST_F(Workbench, BoxesThatLocateNothingAreNamedAndNotMarked) {
  map_ready();
  take_messages();
  draw_box(1, 1, 2, 2);
  draw_box(10, 10, 48, 48);
  // A box around a single sampled point keeps nothing after reduction.
  const ImagePoint lone = doc.m_templatePoints[0];
  // The box reaches one pixel to each side of the point. The ASSERT after it makes sure that no
  // neighbour was sampled in those 3 x 3 pixels, because with a second point the case would be
  // another one.
  draw_box(lone.x - 1, lone.y - 1, lone.x + 1, lone.y + 1);
  ASSERT_EQ(points_in_box(doc.m_templatePoints, doc.m_boxes[2]).size(), 1u);
  // Both corners fall on the same pixel. Such a box is still accepted and counted, as its number 4
  // in the messages shows.
  draw_box(3, 3, 3, 3);
  click(IDC_REDUCE_OUTLIERS);
  EXPECT_EQ(take_messages(), one("Box 1 holds no sampled template points; nothing was located for it.\n"
                                 "Box 3 keeps no points after outlier reduction; nothing was located for it.\n"
                                 "Box 4 holds no sampled template points; nothing was located for it.",
                                 "Map image ...", MessageKind::Information));
  EXPECT_EQ(doc.m_featureFound, (std::vector<bool>{false, true, false, false}));
  // Without the reduction the lone point counts as located, so box 3 is no longer named and has a
  // centre to mark.
  click(IDC_LOCATE_FEATURES);
  EXPECT_EQ(take_messages(), one("Box 1 holds no sampled template points; nothing was located for it.\n"
                                 "Box 4 holds no sampled template points; nothing was located for it.",
                                 "Map image ...", MessageKind::Information));
  click(IDC_ERASE_BOXES);
  RecordingCanvas canvas;
  feature_pane.OnDraw(canvas);
  // Erase Boxes has removed the hulls, so the count has no hull sides: four fixed strokes and four
  // for each of the two centres that are left.
  EXPECT_EQ(canvas.calls_of(RecordingCanvas::Kind::Line).size(), 4u + 2 * 4);  // boxes 2 and 3
  // With no boxes there is nothing that could have failed, so the notice stays away.
  click(IDC_LOCATE_FEATURES);
  EXPECT_TRUE(form.messages.empty());
}

// Reduce Outliers does not need a Locate before it, just a Map: it selects and carries the points
// itself and also builds the feature picture.
TEST_F(Workbench, ReduceWorksDirectlyAfterMap) {
  map_ready();
  take_messages();
  draw_box(10, 10, 48, 48);
  click(IDC_REDUCE_OUTLIERS);
  EXPECT_TRUE(form.messages.empty());
  EXPECT_TRUE(doc.m_featureDisplay);
}

// Locate succeeds with no boxes. The lists are empty, and the feature pane shows the test
// picture's edges with no points on them.
TEST_F(Workbench, LocateWithoutBoxesShowsTheEdgeMapAlone) {
  map_ready();
  click(IDC_LOCATE_FEATURES);
  EXPECT_TRUE(doc.m_featureCentres.empty());
  EXPECT_TRUE(doc.m_featureHulls.empty());
  EXPECT_EQ(*doc.m_featureDisplay,
            display_edges(doc.m_testDetector.edge_map.data(), int64_t(kWidth) * kHeight, kEdgeColour));
}

TEST_F(Workbench, GroupPointsEraseBoxesAndClear) {
  map_ready();
  take_messages();
  // Before any feature picture: a warning, and the setting stays.
  form.click(panel, IDC_GROUP_POINTS);
  EXPECT_EQ(take_messages(), one("Feature(s) not located.", "No features ..."));
  EXPECT_TRUE(doc.m_groupPoints);
  // The refused click has still flipped the tick, so for the moment the box says off and the
  // setting says on. The next click ticks the box again, and from then on the two agree.
  EXPECT_FALSE(form.checked(IDC_GROUP_POINTS));
  draw_box(10, 10, 48, 48);
  click(IDC_LOCATE_FEATURES);
  const int repaints = feature_host.repaints;
  form.click(panel, IDC_GROUP_POINTS);  // ticked again, takes effect
  EXPECT_TRUE(doc.m_groupPoints);
  form.click(panel, IDC_GROUP_POINTS);
  EXPECT_FALSE(doc.m_groupPoints);
  // Each of the two accepted clicks repaints the feature pane once; the setting changes how the
  // pane draws, not what was located.
  EXPECT_EQ(feature_host.repaints, repaints + 2);

  template_pane.OnLButtonDown(30, 40);  // a pending corner, cancelled by Erase Boxes
  ASSERT_TRUE(doc.corner_pending());
  const int left_repaints = left_host.repaints;
  click(IDC_ERASE_BOXES);
  EXPECT_FALSE(doc.corner_pending());
  EXPECT_TRUE(doc.m_boxes.empty());
  EXPECT_TRUE(doc.m_featureHulls.empty());
  // Erase Boxes takes away the hulls but leaves the centres and the feature picture. The feature
  // pane is not repainted here, while the template pane is.
  EXPECT_EQ(doc.m_featureCentres.size(), 1u);
  EXPECT_TRUE(doc.m_featureDisplay);
  EXPECT_EQ(left_host.repaints, left_repaints + 1);
  EXPECT_EQ(feature_host.repaints, repaints + 2);

  // Clear Map removes the feature picture only. The centres stay in the document and the images
  // stay mapped, so a new Locate would work without another Map; saving and grouping need the
  // picture and are refused.
  click(IDC_CLEAR_MAP);
  EXPECT_FALSE(doc.m_featureDisplay);
  EXPECT_EQ(doc.m_featureCentres.size(), 1u);
  EXPECT_EQ(feature_host.scroll_sizes.back(), (std::pair<int32_t, int32_t>{100, 100}));
  EXPECT_TRUE(doc.m_mapped);
  click(ID_SAVE_FEATURE_IMAGE);
  EXPECT_EQ(take_messages(), one("Features have not been located.", "Features not located ..."));
  form.click(panel, IDC_GROUP_POINTS);
  EXPECT_EQ(take_messages(), one("Feature(s) not located.", "No features ..."));
}

TEST_F(Workbench, SaveFailuresAndCancelsAreReported) {
  load_template();
  click(ID_SAVE_TEMPLATE_IMAGE);  // cancelled: nothing
  EXPECT_TRUE(form.messages.empty());
  // The directory does not exist, so the file cannot be created. This makes the write fail on any
  // platform without changing access rights.
  const std::string bad = path("no-such-dir/out.bmp");
  form.save_answers.push_back(bad);
  click(ID_SAVE_TEMPLATE_IMAGE);
  EXPECT_EQ(take_messages(), one("Cannot write the picture \"" + bad + "\".", "Save image ...", MessageKind::Error));
  // A name without an extension is used as typed.
  form.save_answers.push_back(path("plain"));
  click(ID_SAVE_TEMPLATE_IMAGE);
  EXPECT_TRUE(std::filesystem::exists(path("plain")));
}

// The chosen name decides the file's format: ".png" in any case gives PNG,
// every other name BMP, whatever filter the dialog showed.
TEST_F(Workbench, SaveWritesPngForAPngNameAndBmpOtherwise) {
  load_template();
  const DisplayBuffer picture = doc.m_templateDisplay->words();
  // The encoder's bytes and the BMP file serve as the two references. The saved files are compared
  // as a whole, so a wrong format cannot pass on its name alone.
  const std::string png = encode_png(picture, kWidth, kHeight).value();
  write_bmp(path("expected.bmp"), picture, kWidth, kHeight);
  const std::string bmp = tp::read_file(path("expected.bmp"));
  // "e.png.bmp" shows that just the last extension counts, and "png" that the letters alone
  // without a dot are no extension. Both must give BMP.
  for (auto [name, expected] : {std::pair{"a.png", &png}, std::pair{"b.PNG", &png}, std::pair{"c.Png", &png},
                                std::pair{"d.bmp", &bmp}, std::pair{"e.png.bmp", &bmp}, std::pair{"png", &bmp}}) {
    form.save_answers.push_back(path(name));
    click(ID_SAVE_TEMPLATE_IMAGE);
    EXPECT_EQ(tp::read_file(path(name)), *expected) << name;
  }
  EXPECT_TRUE(form.messages.empty());
  const std::string bad = path("no-such-dir/out.png");
  form.save_answers.push_back(bad);
  click(ID_SAVE_TEMPLATE_IMAGE);
  EXPECT_EQ(take_messages(), one("Cannot write the picture \"" + bad + "\".", "Save image ...", MessageKind::Error));
}

// Runs the same session twice and compares the results. Resetting the document neither reseeds the
// random source nor keeps the sample count of 80, so the test sets both before the second run.
TEST_F(Workbench, SameSeedSameSession) {
  map_ready();
  draw_box(10, 10, 48, 48);
  click(IDC_LOCATE_FEATURES);
  const PointList templ = doc.m_templatePoints;
  const PointList centres = doc.m_featureCentres;
  doc.OnNewDocument();
  form.set_text(IDC_SAMPLED_PIXELS, "80");
  random_source().seed(7);
  map_ready();
  draw_box(10, 10, 48, 48);
  click(IDC_LOCATE_FEATURES);
  EXPECT_EQ(doc.m_templatePoints, templ);
  EXPECT_EQ(doc.m_featureCentres, centres);
}

// ---- Robust Mapping --------------------------------------------------------

class RobustMapping : public Workbench {
 protected:
  // A click flips the box, so this works only while it is unticked. The ASSERT catches a test that
  // calls it twice and would go on in the wrong mode.
  void tick() {
    form.click(panel, IDC_ROBUST_MAPPING);
    ASSERT_TRUE(form.checked(IDC_ROBUST_MAPPING));
  }
  // Everything Locate leaves for the user to see, gathered in one value. The defaulted comparison
  // makes two runs equal only if all four parts are.
  struct Located {
    std::vector<PointList> points;
    PointList centres;
    std::vector<PointList> hulls;
    DisplayBuffer picture;
    friend bool operator==(const Located&, const Located&) = default;
  };
  // Takes copies, so a later command cannot change the snapshot. Without a feature picture an
  // empty buffer stands in its place.
  Located located() const {
    return {doc.m_featurePoints, doc.m_featureCentres, doc.m_featureHulls,
            doc.m_featureDisplay ? doc.m_featureDisplay->words() : DisplayBuffer()};
  }
  // Flattens the spline's matrix row by row, so that two fits can be compared exactly with one
  // expectation.
  std::vector<double> coefficients() const {
    const matrixT<double> c = doc.m_spline.coefficients();
    std::vector<double> out;
    for (uint32_t i = 0; i < c.rows(); ++i)
      for (uint32_t j = 0; j < c.columns(); ++j) out.push_back(c(i, j));
    return out;
  }
};

TEST_F(RobustMapping, UntickedMapIsTheSplinePathExactly) {
  map_ready();
  draw_box(10, 10, 48, 48);
  draw_box(50, 35, 82, 66);
  click(IDC_LOCATE_FEATURES);
  EXPECT_FALSE(doc.m_robustMapped);
  EXPECT_TRUE(doc.m_hasQuality);
  EXPECT_TRUE(doc.m_featureCentresSubpixel.empty());

  // The same front end and fit run separately, then Locate through them.
  PointList templ = doc.m_templatePoints;
  PointList test = doc.m_testPoints;
  ShapeContextTable templ_table, test_table;
  // 8 radial and 10 angular bins are the panel's defaults, with the radial count passed first.
  // Swapping them would give other tables and other partners.
  compute_shape_contexts(templ, test, 8, 10, templ_table, test_table);
  // Reorders the test points in place so that each stands at the index of its template partner.
  // The fit below depends on that order, and so does the comparison with m_matchedTestPoints.
  match_points(templ_table, test_table, templ, test);
  ThinPlateSpline spline;
  spline.Fit(test, templ);
  EXPECT_EQ(doc.m_matchedTestPoints, test);
  // The spline is handed over as a function, so the same selection code can serve other maps. The
  // last argument is false because the plain Locate does not reduce outliers.
  const LocatedFeatures expected = locate_features(
      doc.m_templatePoints, doc.m_boxes, [&spline](PointList& points) { spline.Apply(points); }, false);
  EXPECT_EQ(doc.m_featurePoints, expected.points);
  EXPECT_EQ(doc.m_featureCentres, expected.centres);
  EXPECT_EQ(doc.m_featureHulls, expected.hulls);
  // The quality is the spline's own figure on both edge maps.
  EXPECT_EQ(doc.m_quality,
            spline_quality(spline, doc.m_templateDetector.rasters(), doc.m_testDetector.rasters()).value());
  // Reference values for the second half of the test. They are compared exactly and not within a
  // tolerance, as the same inputs must give the same results.
  const double quality = doc.m_quality;
  const Located standard = located();
  const std::vector<double> fit = coefficients();

  // A robust Map in between leaves nothing behind: unticked again, Map and
  // Locate give the very same results.
  tick();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_robustMapped);
  click(IDC_LOCATE_FEATURES);
  // Confirms that the robust map gives other features than the spline. Only then does the return
  // to the standard results below prove anything.
  EXPECT_NE(located(), standard);
  form.click(panel, IDC_ROBUST_MAPPING);
  click(IDC_MAP);
  EXPECT_FALSE(doc.m_robustMapped);
  EXPECT_EQ(doc.m_quality, quality);
  click(IDC_LOCATE_FEATURES);
  EXPECT_EQ(located(), standard);
  EXPECT_EQ(coefficients(), fit);
  EXPECT_TRUE(doc.m_featureCentresSubpixel.empty());
}

TEST_F(RobustMapping, LocatesThroughTheRobustMapCloseToTheTruth) {
  load_template();
  load_test();
  detect_both();
  tick();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_mapped);
  ASSERT_TRUE(doc.m_robustMapped);
  // The steps from 90 to 97 belong to the robust stage, which comes after the shape matching and
  // before the final 100.
  EXPECT_EQ(form.progress_positions, (std::vector<int>{25, 75, 90, 92, 94, 97, 100, 0}));
  EXPECT_EQ(take_messages(),
            one(robust_map_message(doc.m_quality, false), "Images are mapped ...", MessageKind::Outcome));
  EXPECT_EQ(doc.m_quality, doc.m_robustMap.quality());
  // 0.6 is the limit below which the alignment is called doubtful, so this pair must not get the
  // doubtful message.
  EXPECT_GE(doc.m_quality, 0.6);
  // The standard fit is made as well.
  EXPECT_EQ(doc.m_spline.control_points(), doc.m_templatePoints);

  draw_box(10, 10, 48, 48);
  draw_box(50, 35, 82, 66);
  draw_box(1, 1, 2, 2);  // selects nothing
  // The map of the last Map is used whatever the box says now.
  form.click(panel, IDC_ROBUST_MAPPING);
  // The mode box has just been unticked, so both passes show that Locate and Reduce go by the map
  // that was made and not by the box. The passes differ only in the outlier reduction.
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    click(reduce ? IDC_REDUCE_OUTLIERS : IDC_LOCATE_FEATURES);
    EXPECT_EQ(take_messages(), one("Box 3 holds no sampled template points; nothing was located for it.",
                                   "Map image ...", MessageKind::Information));
    ASSERT_EQ(doc.m_featureCentres.size(), 3u);
    ASSERT_EQ(doc.m_featureCentresSubpixel.size(), 3u);
    PointList all;
    for (std::size_t k = 0; k < 2; ++k) {
      const RobustMap& map = doc.m_robustMap;
      // Computes the expected feature with the document's own map. The centre stays a fraction
      // here; the document stores it twice, once as it is and once rounded to a pixel.
      const SubpixelFeature f = locate_subpixel(
          doc.m_templatePoints, doc.m_boxes[k],
          [&map](double x, double y, double& mx, double& my) { map.map(x, y, mx, my); }, reduce);
      EXPECT_EQ(doc.m_featurePoints[k], f.points);
      EXPECT_EQ(doc.m_featureHulls[k], convex_hull(f.points));
      EXPECT_EQ(doc.m_featureCentres[k], (ImagePoint{round_to_pixel(f.centre_x), round_to_pixel(f.centre_y)}));
      EXPECT_EQ(doc.m_featureCentresSubpixel[k], (std::array<double, 2>{f.centre_x, f.centre_y}));
      all.insert(all.end(), f.points.begin(), f.points.end());
      // The test picture is the template moved by (3, 2).
      const PointList inside = points_in_box(doc.m_templatePoints, doc.m_boxes[k]);
      ASSERT_FALSE(inside.empty());
      // The true centre is the mean of all points in the box moved by (3, 2). After a reduction
      // some of these points are gone and the mean of the rest may lie elsewhere, so the
      // comparison is made only without it.
      if (!reduce) {
        double tx = 0, ty = 0;
        for (const ImagePoint& p : inside) {
          tx += p.x + 3;
          ty += p.y + 2;
        }
        tx /= double(inside.size());
        ty /= double(inside.size());
        EXPECT_NEAR(doc.m_featureCentresSubpixel[k][0], tx, 1.0) << k;
        EXPECT_NEAR(doc.m_featureCentresSubpixel[k][1], ty, 1.0) << k;
      }
    }
    EXPECT_TRUE(doc.m_featurePoints[2].empty());
    EXPECT_EQ(doc.m_featureCentres[2], (ImagePoint{0, 0}));
    // Boxes on the true place are confident (no notice above names them);
    // the empty one has no edge pixels to tell.
    ASSERT_EQ(doc.m_featureConfidence.size(), 3u);
    for (std::size_t k = 0; k < 2; ++k) {
      const SelectionBox& b = doc.m_boxes[k];
      EXPECT_EQ(doc.m_featureConfidence[k],
                doc.m_robustMap.confidence(b.left, b.top - kTitleBand, b.right, b.bottom - kTitleBand));
      EXPECT_GE(doc.m_featureConfidence[k], 0.9) << k;
    }
    // No edge pixels means no evidence, which is reported as 0. The box is still not called
    // misplaced; the notice above names it as empty.
    EXPECT_EQ(doc.m_featureConfidence[2], 0.0);
    ASSERT_TRUE(doc.m_featureDisplay);
    EXPECT_EQ(*doc.m_featureDisplay, display_edges_points(doc.m_testDetector.edge_map.data(), kWidth, kHeight,
                                                           all, kEdgeColour, kPointColour));
  }
}

// A standard Map keeps its plain message and shows the spline's quality in
// the status bar; a pair whose true map is the identity scores high, and a
// new picture takes the figure away again.
TEST_F(RobustMapping, StandardMapShowsTheSplinesQualityInTheStatusBar) {
  // The same picture on both sides, sampled with the same draws: every
  // template point's partner is itself.
  load_template();
  load_test("template.pgm");
  // Seeding before each of the two detections makes both take the same draws from equal edge maps.
  // One seed for both would give two different samples, and the true partners would be missing
  // from the lists.
  random_source().seed(7);
  click(IDC_TEMPLATE_EDGE_DETECT);
  random_source().seed(7);
  click(IDC_TEST_EDGE_DETECT);
  ASSERT_EQ(doc.m_templatePoints, doc.m_testPoints);
  // Earlier commands also write to the status bar. Clearing the list lets the test require that
  // Map sets the text exactly once.
  form.status_texts.clear();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_mapped);
  EXPECT_EQ(take_messages(), one("Template image mapped to test image.", "Images are mapped ...", MessageKind::Outcome));
  ASSERT_TRUE(doc.m_hasQuality);
  EXPECT_GE(doc.m_quality, 0.8);
  EXPECT_LE(doc.m_quality, 1.0);
  EXPECT_EQ(form.status_texts, std::vector<std::string>{map_status_text(doc.m_quality)});
  load_test();
  EXPECT_FALSE(doc.m_hasQuality);
  // The figure belongs to the old pair, so loading a new picture must blank the bar and not leave
  // a number that no longer applies.
  EXPECT_EQ(form.status_texts.back(), "");
  // Robust Mapping reports its figure in the message; the bar goes idle.
  detect_both();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_hasQuality);
  EXPECT_GE(doc.m_quality, 0.0);
  EXPECT_LE(doc.m_quality, 1.0);
  EXPECT_EQ(form.status_texts.back(), map_status_text(doc.m_quality));
  tick();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_robustMapped && doc.m_hasQuality);
  // The robust figure is already in the message, so the bar is emptied; otherwise the quality of
  // the last standard Map would still stand there.
  EXPECT_EQ(form.status_texts.back(), "");
}

TEST_F(RobustMapping, StatusTextHintsAtRobustMappingBelowTheDoubtfulLimit) {
  struct Case {
    double quality;
    const char* text;
  };
  // The hint appears below 0.6; at exactly 0.60 it is left out. The number is always written with
  // two decimals, so 0.934 reads 0.93 and 0 reads 0.00.
  const Case cases[] = {
      {0.43, "Alignment quality 0.43 \u2014 Robust Mapping (Map View Controls) aligns more closely."},
      {0.0, "Alignment quality 0.00 \u2014 Robust Mapping (Map View Controls) aligns more closely."},
      {0.6, "Alignment quality 0.60"},
      {0.934, "Alignment quality 0.93"},
      {1.0, "Alignment quality 1.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(map_status_text(c.quality), c.text) << c.quality;
}

TEST_F(RobustMapping, MessagesShowTheQualityWithTwoDecimals) {
  EXPECT_EQ(robust_map_message(0.934, false), "Template image mapped to test image.\nAlignment quality: 0.93");
  // The function only formats: 1.046 is rounded to 1.05 and not limited to 1. Whether the sentence
  // about doubt is added depends on the second argument, not on the number.
  EXPECT_EQ(robust_map_message(1.046, false), "Template image mapped to test image.\nAlignment quality: 1.05");
  EXPECT_EQ(robust_map_message(0.42, true),
            "Template image mapped to test image.\nAlignment quality: 0.42\n"
            "The alignment is doubtful: check the located features.");
}

TEST_F(RobustMapping, AnUnrelatedTestPictureIsDoubtfulButMapped) {
  load_template();
  load_test("band.pgm");
  // Another seed than the fixture's, so that the outcome for this pair is fixed by the test
  // itself.
  random_source().seed(1);
  detect_both();
  tick();
  click(IDC_MAP);
  ASSERT_TRUE(doc.m_mapped);
  ASSERT_TRUE(doc.m_robustMapped);
  // A low quality is not a failure. The images count as mapped and Locate is allowed, but the
  // caption and the added sentence warn the user.
  EXPECT_LT(doc.m_quality, 0.6);
  EXPECT_EQ(take_messages(),
            one(robust_map_message(doc.m_quality, true), "Alignment doubtful ...", MessageKind::Outcome));
  EXPECT_EQ(form.progress(IDC_PROGRESS), 0);

  // Locate names the features that may be misplaced, with their confidence.
  draw_box(10, 10, 48, 48);
  draw_box(50, 35, 82, 66);
  click(IDC_LOCATE_FEATURES);
  ASSERT_EQ(doc.m_featureConfidence.size(), 2u);
  // The expected notice is built from the document's own confidences and limit. The check for
  // "Feature 1" makes sure that it is not empty for the wrong reason.
  const std::string expected =
      doubtful_features_message(doc.m_featureConfidence, doc.m_featureFound, doc.m_robustMap.doubtful_confidence());
  ASSERT_FALSE(expected.empty());
  EXPECT_NE(expected.find("Feature 1 may be misplaced: confidence "), std::string::npos);
  EXPECT_EQ(take_messages(), one(expected, "Map image ...", MessageKind::Information));
  // A standard Locate has no confidence.
  form.click(panel, IDC_ROBUST_MAPPING);
  // A standard Map gives no confidence for single places. The list must be emptied, or the old
  // robust figures would be shown for features located through the spline.
  click(IDC_MAP);
  take_messages();
  click(IDC_LOCATE_FEATURES);
  EXPECT_TRUE(doc.m_featureConfidence.empty());
  EXPECT_TRUE(take_messages().empty());
}

TEST_F(RobustMapping, TheMisplacedFeaturesNoticeHasALineForEachDoubtfulFeature) {
  // The third value, 0.499, is below the limit of 0.5 and is named although it is printed as 0.50,
  // so the comparison uses the unrounded value. The fourth is lower still but was not found, and a
  // feature that was not located cannot be misplaced.
  EXPECT_EQ(doubtful_features_message({0.31, 0.9, 0.499, 0.2}, {true, true, true, false}, 0.5),
            "Feature 1 may be misplaced: confidence 0.31.\nFeature 3 may be misplaced: confidence 0.50.");
  // A confidence exactly at the limit is good enough, and with nothing to report the text is
  // empty, so that no message box needs to be shown.
  EXPECT_EQ(doubtful_features_message({0.5, 1.0}, {true, true}, 0.5), "");
  EXPECT_EQ(doubtful_features_message({}, {}, 0.5), "");
}

TEST_F(RobustMapping, LowContrastPicturesAreDetectedAgainWithTheEstimate) {
  load_template("low_template.pgm");
  load_test("low_test.pgm");
  tick();
  detect_both();
  // Too few edges at 12: a notice each, not a refusal, and no samples yet.
  const std::vector<MessageBox> notices = take_messages();
  ASSERT_EQ(notices.size(), 2u);
  for (const MessageBox& m : notices) {
    EXPECT_EQ(m.kind, MessageKind::Information);
    EXPECT_NE(m.message.find("Map will detect both images again with the estimated threshold."), std::string::npos)
        << m.message;
  }
  ASSERT_TRUE(doc.m_templatePoints.empty());
  ASSERT_TRUE(doc.m_testPoints.empty());
  // The edge counts at threshold 12 are taken now, because Map replaces the edge maps and its
  // notices quote the old counts.
  const int64_t before = int64_t(
      std::count_if(doc.m_templateDetector.edge_map.begin(), doc.m_templateDetector.edge_map.end(),
                    [](uint8_t e) { return e != 0; }));
  const int64_t test_before = int64_t(std::count_if(doc.m_testDetector.edge_map.begin(),
                                                    doc.m_testDetector.edge_map.end(), [](uint8_t e) { return e; }));
  ASSERT_LT(before, 80);

  click(IDC_MAP);
  ASSERT_TRUE(doc.m_mapped);
  ASSERT_TRUE(doc.m_robustMapped);
  const int32_t estimate = parse_digits_field(form.text(IDC_TEMPLATE_THRESHOLD));
  const int32_t test_estimate = parse_digits_field(form.text(IDC_TEST_THRESHOLD));
  // The estimate must be below 12, otherwise the second detection could not find more edges than
  // the first. It is written into the field, so the user sees which threshold was used.
  EXPECT_GT(estimate, 0);
  EXPECT_LT(estimate, 12);
  auto edges = [](const EdgeDetector& d) {
    return int64_t(std::count_if(d.edge_map.begin(), d.edge_map.end(), [](uint8_t e) { return e != 0; }));
  };
  const std::vector<MessageBox> messages = take_messages();
  // One notice for the template, one for the test picture, then the outcome. Each notice gives the
  // edge count before and after, the latter taken from the edge maps the document now holds.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (MessageBox{low_contrast_message(true, before, 12, 80, true, estimate,
                                                          edges(doc.m_templateDetector)),
                                     "Map image ...", MessageKind::Information}));
  EXPECT_EQ(messages[1], (MessageBox{low_contrast_message(false, test_before, 12, 80, true, test_estimate,
                                                          edges(doc.m_testDetector)),
                                     "Map image ...", MessageKind::Information}));
  EXPECT_EQ(messages[2].kind, MessageKind::Outcome);
  EXPECT_EQ(doc.m_templatePoints.size(), 80u);
  EXPECT_EQ(doc.m_testPoints.size(), 80u);
  const PointList templ = doc.m_templatePoints, test = doc.m_testPoints;
  const double quality = doc.m_quality;
  const PlaneMap plane = doc.m_robustMap.plane();

  // The same as detecting both with threshold 0 from the same seed.
  random_source().seed(7);
  form.set_text(IDC_TEMPLATE_THRESHOLD, "0");
  form.set_text(IDC_TEST_THRESHOLD, "0");
  detect_both();
  click(IDC_MAP);
  take_messages();
  EXPECT_EQ(form.text(IDC_TEMPLATE_THRESHOLD), std::to_string(estimate));
  EXPECT_EQ(doc.m_templatePoints, templ);
  EXPECT_EQ(doc.m_testPoints, test);
  EXPECT_EQ(doc.m_quality, quality);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(doc.m_robustMap.plane().h[i], plane.h[i]) << i;
}

// The same pictures without Robust Mapping: the notices are warnings that advise a lower
// threshold, and Map refuses. The fields keep 12, so nothing was estimated behind the user's back.
TEST_F(RobustMapping, NoFallbackWhenUnticked) {
  load_template("low_template.pgm");
  load_test("low_test.pgm");
  detect_both();
  const std::vector<MessageBox> warnings = take_messages();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].kind, MessageKind::Warning);
  EXPECT_NE(warnings[0].message.find("Lower the threshold (0 estimates it)"), std::string::npos);
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("Template image not edge detected.", "Load image ..."));
  EXPECT_FALSE(doc.m_mapped);
  EXPECT_EQ(form.text(IDC_TEMPLATE_THRESHOLD), "12");
  EXPECT_EQ(form.text(IDC_TEST_THRESHOLD), "12");
  EXPECT_TRUE(doc.m_templatePoints.empty());
}

TEST_F(RobustMapping, TooFewEdgesEvenAtTheEstimateRefusesAndKeepsTheWorkspace) {
  load_template("flat.pgm");
  load_test("low_test.pgm");
  tick();
  detect_both();
  take_messages();
  const auto edges = doc.m_testDetector.edge_map;
  click(IDC_MAP);
  const std::vector<MessageBox> messages = take_messages();
  // Both pictures are detected again and reported before the refusal follows as the third message.
  // The flat template has no edges at any threshold, so the second try cannot help it.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message.rfind("Template picture: 0 edge pixels at threshold 12, fewer than 80 samples; "
                                      "robust mode re-detected with the estimated threshold ",
                                      0),
            0u)
      << messages[0].message;
  EXPECT_EQ(messages[2], (MessageBox{"Template image not edge detected. Lower the threshold or the number of samples.",
                                     "Load image ...", MessageKind::Warning}));
  EXPECT_FALSE(doc.m_mapped);
  // The new detections are thrown away: the fields show 12 again, and the test picture keeps its
  // old edge map although its own estimate may have given enough edges. The user finds the
  // workspace as it was before Map.
  EXPECT_EQ(form.text(IDC_TEMPLATE_THRESHOLD), "12");
  EXPECT_EQ(form.text(IDC_TEST_THRESHOLD), "12");
  EXPECT_EQ(doc.m_testDetector.edge_map, edges);
  EXPECT_TRUE(doc.m_testPoints.empty());
}

TEST_F(RobustMapping, TheFallbackNoticeSaysWhatWasDone) {
  // The fifth argument tells whether this picture had too few edges. If so, the text compares the
  // count with the number of samples.
  EXPECT_EQ(low_contrast_message(true, 312, 12, 500, true, 3, 4210),
            "Template picture: 312 edge pixels at threshold 12, fewer than 500 samples; robust mode re-detected with "
            "the estimated threshold 3 (4,210 edge pixels).");
  // This picture had enough edges and was detected again together with the other one, so the text
  // says "as well" and leaves out the samples. The case also covers the thousands separators and
  // the singular for one pixel.
  EXPECT_EQ(low_contrast_message(false, 1234567, 20, 500, false, 5, 1),
            "Test picture: 1,234,567 edge pixels at threshold 20; robust mode re-detected it with the estimated "
            "threshold 5 as well (1 edge pixel).");
}

TEST_F(RobustMapping, AFailedRobustStageKeepsThePreviousMap) {
  map_ready();
  draw_box(10, 10, 48, 48);
  click(IDC_LOCATE_FEATURES);
  take_messages();
  const Located before = located();
  const std::vector<double> fit = coefficients();
  const PointList matched = doc.m_matchedTestPoints;
  // Resample the test picture so that a refit would differ, and map again.
  click(IDC_TEST_EDGE_DETECT);
  click(IDC_MAP);
  take_messages();
  const std::vector<double> refit = coefficients();
  const PointList rematched = doc.m_matchedTestPoints;
  // The kept fit must be told from the first one, so the two have to differ. If they did not, the
  // checks after the failure would prove nothing.
  ASSERT_NE(refit, fit);

  // A generator that repeats itself gives the robust stage no distinct draws.
  tick();
  // The source answers 0 to every request. The standard stage of Map comes through, and the robust
  // stage then fails, so the failure happens late, with a new spline already computed.
  random_source().set_stub([] { return 0; });
  form.progress_positions.clear();
  click(IDC_MAP);
  // The random source is shared by the whole program, so the stub is taken out directly after the
  // click, before any ASSERT could end the test and leave it in place for others.
  random_source().set_stub(nullptr);
  const std::vector<MessageBox> shown = take_messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Map image ...");
  EXPECT_EQ(shown[0].message, "The random source gives no distinct indices for robust mapping.");
  EXPECT_EQ(shown[0].kind, MessageKind::Error);
  EXPECT_EQ(form.progress_positions.back(), 0);
  EXPECT_TRUE(doc.m_mapped);
  EXPECT_FALSE(doc.m_robustMapped);
  // The spline of the failed run must not reach the document, even though that part of the work
  // had succeeded. The results are taken over together or not at all.
  EXPECT_EQ(coefficients(), refit);
  EXPECT_EQ(doc.m_matchedTestPoints, rematched);
  // The features located through the first map are still there. Neither the new sampling nor the
  // two later Maps clear them; that takes a new picture, a clear or another Locate.
  EXPECT_EQ(located(), before);

  // Edge maps that do not belong to the pictures are refused as well.
  doc.m_testDetector.diff_x.clear();
  // The emptied raster no longer has the size of its picture. Map reports this as an error and
  // again leaves the last fit in place.
  click(IDC_MAP);
  EXPECT_EQ(take_messages(), one("The edge maps do not belong to the loaded pictures. Run Edge Detect & Sample again.",
                                 "Map image ...", MessageKind::Error));
  EXPECT_FALSE(doc.m_robustMapped);
  EXPECT_EQ(coefficients(), refit);
}

}  // namespace
}  // namespace korvane
