// korvane-cli run as a program on a small generated pair of pictures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/document.h"
#include "app/overlay.h"
#include "app/resource.h"
#include "app/scripted.h"
#include "app/views.h"
#include "core/image_io.h"
#include "features/locate.h"
#include "picture/picture_writer.h"
#include "shape/random.h"
#include "testing/synthetic_scene.h"
#include "testing/test_files.h"

namespace korvane {
namespace {

namespace tp = test_files;
using json = nlohmann::json;

// The size of the generated pictures. The boxes used below have to lie inside it.
constexpr int32_t kWidth = 96;
constexpr int32_t kHeight = 80;

// The status stays -1 unless the command ended by exiting.
struct Result {
  int status = -1;
  std::string out, err;
};

// Holds one temporary folder with the generated pictures for a whole suite. Tests of a suite share
// it and reuse file names, so a test that checks for a missing file has to remove it first, and
// contents needed later must be read before the next run writes over them.
class Cli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder's name is a static pointer because the static setup runs before a fixture object
    // exists. Every suite built on this class makes its own folder and removes it at its end.
    dir_ = new std::string(tp::make_temp_dir("korvane-cli"));
    tp::write_pgm_file(path("template.pgm"), synthetic::shapes_picture(kWidth, kHeight, 0, 0), kWidth, kHeight);
    tp::write_pgm_file(path("test.pgm"), synthetic::shapes_picture(kWidth, kHeight, 3, 2), kWidth, kHeight);
    // A bright band: nothing of the template's shapes to align with.
    std::vector<uint8_t> band(std::size_t(kWidth) * kHeight, 40);
    // Rows 20 to 49 are filled with 200 on a ground of 40, which leaves only two straight
    // horizontal edges.
    for (int32_t y = 20; y < 50; ++y) std::fill_n(band.begin() + y * kWidth, kWidth, uint8_t(200));
    tp::write_pgm_file(path("band.pgm"), band, kWidth, kHeight);
    // The pair at a twelfth of its contrast: too few edges at threshold 12.
    for (const auto& [name, dx, dy] : {std::tuple{"low_template.pgm", 0, 0}, std::tuple{"low_test.pgm", 3, 2}}) {
      std::vector<uint8_t> low = synthetic::shapes_picture(kWidth, kHeight, dx, dy);
      // Integer division maps 0 to 255 onto 100 to 121, so a step over the full range shrinks to
      // 21 grey levels.
      for (uint8_t& v : low) v = uint8_t(100 + v / 12);
      tp::write_pgm_file(path(name), low, kWidth, kHeight);
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  // Runs korvane-cli with the arguments (each quoted) and collects its output;
  // stdout_redirection, when given, sends standard output elsewhere (the
  // collected output is then empty).
  static Result run(const std::vector<std::string>& args, const std::string& stdout_redirection = "") {
    // When standard output is sent elsewhere the shell does not create this file, and the text of
    // the run before would be taken for this one's.
    std::filesystem::remove(path("stdout"));
    std::string command = std::string("'") + KORVANE_CLI_PATH + "'";
    // The single quotes keep blanks, commas and empty arguments whole through the shell. An
    // argument must not contain a single quote itself.
    for (const std::string& a : args) command += " '" + a + "'";
    command += (stdout_redirection.empty() ? " >'" + path("stdout") + "'" : " " + stdout_redirection) + " 2>'" +
               path("stderr") + "'";
    const int raw = std::system(command.c_str());
    Result r;
    // The value from system() is a wait status and not the exit code: an exit with 2 has to be
    // unpacked before it can be compared with 2.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = tp::read_file(path("stdout"));
    r.err = tp::read_file(path("stderr"));
    return r;
  }

  // Neither a seed nor a box is included; a test that compares two runs has to add the same seed
  // to both.
  static std::vector<std::string> pair_args() {
    return {"--template", path("template.pgm"), "--test", path("test.pgm"), "--samples", "80"};
  }
  // The list is taken by value, so the caller's arguments stay as they were and can be extended
  // again for another run.
  static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static json read_json(const std::string& file) { return json::parse(tp::read_file(file)); }

  static std::string* dir_;
};

std::string* Cli::dir_ = nullptr;

// Runs the program twice with one seed, then repeats the same steps on the document and views of
// the desktop program, and compares the saved pictures byte by byte and the report value by value.
// A change in either path that alters the order of the random draws or the drawing shows up here.
TEST_F(Cli, SeededRunsRepeatAndMatchTheScriptedSession) {
  // The second box names its lower right corner first, to check that the report puts the corners
  // in order.
  const std::vector<std::string> args =
      with(pair_args(), {"--seed", "11", "--box", "10,10,48,48", "--box", "82,66,50,35", "--json", path("a.json"),
                         "--save-template", path("t.bmp"), "--save-test", path("s.bmp"), "--save-features",
                         path("f.bmp")});
  const Result first = run(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Images are mapped ... Template image mapped to test image."), std::string::npos);
  EXPECT_NE(first.out.find("Feature 2: box (50, 35)-(82, 66) -> centre ("), std::string::npos) << first.out;
  // Kept in memory because the second run writes to the same files.
  json a = read_json(path("a.json"));
  const std::string t_bmp = tp::read_file(path("t.bmp"));
  const std::string f_bmp = tp::read_file(path("f.bmp"));

  // Same seed, other thread count: the same report apart from the timings.
  const Result second = run(with(args, {"--threads", "1"}));
  ASSERT_EQ(second.status, 0) << second.err;
  json b = read_json(path("a.json"));
  // The keys are checked before they are dropped: erasing a missing key is silent, so the
  // comparison alone would not notice that the timings are gone.
  for (const char* key : {"template_edges", "test_edges", "map", "locate"}) {
    EXPECT_TRUE(a["timings_ms"].contains(key)) << key;
  }
  a.erase("timings_ms");
  b.erase("timings_ms");
  EXPECT_EQ(a, b);
  EXPECT_EQ(tp::read_file(path("f.bmp")), f_bmp);

  // The desktop program's commands through the scripted platform give the
  // same session.
  CKorvaneDoc doc;
  ScriptedForm form;
  ScriptedPane panel_host, left_host, right_host, feature_host;
  CControlView panel(doc, panel_host, form);
  CLeftImageView left(doc, left_host);
  CRightImageView right(doc, right_host);
  CFeatureView feature(doc, feature_host);
  // The same seed as in the command line run, set before any command so that sampling starts from
  // the same state.
  random_source().seed(11);
  doc.OnNewDocument();
  form.set_text(IDC_SAMPLED_PIXELS, "80");
  // The answers are used up in the order of the two load commands, so the template comes first.
  form.open_answers = {path("template.pgm"), path("test.pgm")};
  panel.OnLoadTemplate();
  panel.OnLoadTest();
  panel.OnTemplateEdgeDetect();
  panel.OnTestEdgeDetect();
  panel.OnMap();
  // Two clicks make one box, and the view's y is the picture's y plus 25: the rows 10 and 48 of
  // the first box become 35 and 73. The second box becomes 91 and 60 and keeps its reversed
  // corners.
  left.OnLButtonDown(10, 35);
  left.OnLButtonDown(48, 73);
  left.OnLButtonDown(82, 91);
  left.OnLButtonDown(50, 60);
  panel.OnLocateFeatures();
  // Without the feature display there would be no located features to save or compare, so the test
  // stops here.
  ASSERT_TRUE(doc.m_featureDisplay);
  form.save_answers = {path("t2.bmp"), path("f2.bmp")};
  panel.OnSaveTemplateImage();
  panel.OnSaveFeatureImage();
  EXPECT_EQ(tp::read_file(path("t2.bmp")), t_bmp);
  EXPECT_EQ(tp::read_file(path("f2.bmp")), f_bmp);
  // The scripted session does not save its test picture, so this file is only checked for having
  // content.
  EXPECT_FALSE(tp::read_file(path("s.bmp")).empty());

  // The report.
  EXPECT_EQ(a["seed"], 11);
  // Sigma and threshold were not given on the command line, so 1.5 and 12 are the defaults that
  // the run fell back on.
  for (const char* picture : {"template", "test"}) {
    EXPECT_EQ(a[picture]["width"], kWidth);
    EXPECT_EQ(a[picture]["height"], kHeight);
    EXPECT_EQ(a[picture]["sigma"], 1.5);
    EXPECT_EQ(a[picture]["threshold"], 12);
    EXPECT_EQ(a[picture]["points"].size(), 80u);
  }
  for (std::size_t i = 0; i < doc.m_templatePoints.size(); ++i) {
    EXPECT_EQ(a["template"]["points"][i], json({doc.m_templatePoints[i].x, doc.m_templatePoints[i].y}));
    EXPECT_EQ(a["test"]["points"][i], json({doc.m_testPoints[i].x, doc.m_testPoints[i].y}));
    // The partner list runs parallel to the template points: entry i is the test point matched to
    // template point i, and the report must keep that pairing.
    const ImagePoint partner = doc.m_matchedTestPoints[i];
    EXPECT_EQ(a["matches"][i], json({{doc.m_templatePoints[i].x, doc.m_templatePoints[i].y}, {partner.x, partner.y}}));
  }
  ASSERT_EQ(a["features"].size(), 2u);
  EXPECT_EQ(a["features"][0]["box"], json({10, 10, 48, 48}));
  EXPECT_EQ(a["features"][1]["box"], json({50, 35, 82, 66}));  // corners given the other way round
  for (std::size_t k = 0; k < 2; ++k) {
    const json& f = a["features"][k];
    EXPECT_EQ(f["centre"], json({doc.m_featureCentres[k].x, doc.m_featureCentres[k].y}));
    // The sizes are asserted first so that the loop does not run past the end of the report's
    // list.
    ASSERT_EQ(f["points"].size(), doc.m_featurePoints[k].size());
    for (std::size_t i = 0; i < doc.m_featurePoints[k].size(); ++i) {
      EXPECT_EQ(f["points"][i], json({doc.m_featurePoints[k][i].x, doc.m_featurePoints[k][i].y}));
    }
    ASSERT_EQ(f["hull"].size(), doc.m_featureHulls[k].size());
  }
}

// A PNG template gives the run a PGM of the same grey pixels gives.
TEST_F(Cli, LoadsAPngTemplateAsItsGreyPixels) {
  DisplayBuffer grey;
  // Multiplying by 0x010101 copies the grey value into all three colour bytes: 0x80 becomes
  // 0x808080.
  for (uint8_t v : synthetic::shapes_picture(kWidth, kHeight, 0, 0)) grey.push_back(uint32_t{v} * 0x010101u);
  ASSERT_TRUE(write_png(path("template.png"), grey, kWidth, kHeight));
  const std::vector<std::string> common = {"--test", path("test.pgm"), "--samples", "80", "--seed", "5", "--box",
                                           "10,10,48,48", "--json", path("png.json")};
  // The template's path sits at index 1, where it is replaced below to repeat the run with the PGM
  // file and nothing else changed.
  std::vector<std::string> args = {"--template", path("template.png")};
  args.insert(args.end(), common.begin(), common.end());
  const Result png = run(with(args, {"--save-template", path("png_t.bmp")}));
  ASSERT_EQ(png.status, 0) << png.err;
  // Both runs write the same report file, so this one is read before the second run starts.
  json from_png = read_json(path("png.json"));
  args[1] = path("template.pgm");
  const Result pgm = run(with(args, {"--save-template", path("pgm_t.bmp")}));
  ASSERT_EQ(pgm.status, 0) << pgm.err;
  json from_pgm = read_json(path("png.json"));
  from_png.erase("timings_ms");
  from_pgm.erase("timings_ms");
  // The template's own entry is left out. What follows from the loaded pixels, such as matches,
  // features and quality, must still agree, and the saved template pictures are compared as files.
  from_png.erase("template");
  from_pgm.erase("template");
  EXPECT_EQ(from_png, from_pgm);
  EXPECT_EQ(png.out, pgm.out);
  EXPECT_EQ(tp::read_file(path("png_t.bmp")), tp::read_file(path("pgm_t.bmp")));
}

TEST_F(Cli, SavesWritePngForPngNames) {
  // The three names cover a BMP, a PNG and an extension in capitals, which has to choose PNG as
  // well.
  const Result r = run(with(pair_args(), {"--seed", "3", "--box", "10,10,48,48", "--save-template", path("t.bmp"),
                                          "--save-test", path("s.png"), "--save-features", path("f.PNG")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tp::read_file(path("t.bmp")).substr(0, 2), "BM");
  for (const char* name : {"s.png", "f.PNG"}) {
    // The eight bytes are the PNG signature. The length is passed so that the comparison does not
    // depend on where a C string would end.
    EXPECT_EQ(tp::read_file(path(name)).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
  }
}

// The overlay file is the overlay of the run's own results, encoded as PNG.
TEST_F(Cli, TheOverlayShowsTheRunsFeaturesAndQuality) {
  // The second pass adds --robust, where the overlay also carries the quality figure; in the first
  // pass the expected overlay is drawn without one.
  for (const bool robust : {false, true}) {
    std::vector<std::string> args = with(pair_args(), {"--seed", "11", "--box", "10,10,48,48", "--box",
                                                       "50,35,82,66", "--json", path("o.json"), "--save-overlay",
                                                       path("o.png")});
    if (robust) args.push_back("--robust");
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = read_json(path("o.json"));
    std::vector<PointList> hulls;
    PointList centres;
    // Hulls and centres are taken from the report and not computed again, so the test ties the
    // picture to the numbers that the same run gave out.
    for (const json& f : report["features"]) {
      PointList hull;
      for (const json& p : f["hull"]) hull.push_back({p[0], p[1]});
      hulls.push_back(hull);
      centres.push_back({f["centre"][0], f["centre"][1]});
    }
    ASSERT_EQ(hulls.size(), 2u);
    std::optional<OverlayQuality> quality;
    // The second value marks the alignment as doubtful, which is the case below a quality of 0.6.
    if (robust) quality = OverlayQuality{report["quality"].get<double>(), report["quality"].get<double>() < 0.6};
    // The shift of 3 and 2 makes this the test picture: the features are drawn where they were
    // located, not on the template.
    const DisplayBuffer expected =
        render_overlay(synthetic::shapes_picture(kWidth, kHeight, 3, 2), kWidth, kHeight, hulls, centres, quality);
    EXPECT_EQ(tp::read_file(path("o.png")), encode_png(expected, kWidth, kHeight).value()) << robust;
  }

  // The folder does not exist, so only the last step can fail; the run must then end with status 1
  // and not pass over the lost file.
  const std::string bad = path("no-such-dir/o.png");
  const Result r = run(with(pair_args(), {"--seed", "1", "--save-overlay", bad}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot write the overlay \"" + bad + "\"."), std::string::npos) << r.err;
}

// The keys of an object, in order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  // The parameter is the ordered JSON type on purpose. The plain one sorts its keys, so a change
  // of order in the report would not be seen.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Without --robust the report keeps its form but for the spline map's
// quality; Map's message stays the plain success.
TEST_F(Cli, TheReportWithoutRobustKeepsItsFormAndGivesTheSplinesQuality) {
  // With "-" the report goes to standard output and the summary to standard error, so all of r.out
  // can be parsed as JSON.
  const Result r = run(with(pair_args(), {"--seed", "11", "--box", "10,10,48,48", "--json", "-"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::ordered_json::parse(r.out);
  // Comparing the whole list catches a key that is added, missing or moved.
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"seed", "template", "test", "matches", "quality", "features", "timings_ms"}));
  const double quality = report["quality"];
  EXPECT_GE(quality, 0.0);
  EXPECT_LE(quality, 1.0);
  ASSERT_EQ(report["features"].size(), 1u);
  EXPECT_EQ(keys_of(report["features"][0]), (std::vector<std::string>{"box", "centre", "hull", "points"}));
  EXPECT_EQ(r.err.find("Robust"), std::string::npos) << r.err;
  // The quality stands in the report only; without --robust the messages must not mention it.
  EXPECT_EQ(r.err.find("quality"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Images are mapped ... Template image mapped to test image.\n"), std::string::npos) << r.err;
}

TEST_F(Cli, RobustDetectsLowContrastPicturesAgainWithTheEstimate) {
  // No threshold is given, so the default of 12 applies, which is too high for these faint
  // pictures.
  const std::vector<std::string> low = {"--template", path("low_template.pgm"), "--test", path("low_test.pgm"),
                                        "--samples", "80", "--seed", "4", "--box", "10,10,48,48", "--json", "-"};
  // Unticked, the run ends at Edge Detect & Sample.
  EXPECT_NE(run(low).status, 0);
  const Result r = run(with(low, {"--robust"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Map image ... Template picture: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Map image ... Test picture: "), std::string::npos) << r.err;
  auto report = nlohmann::ordered_json::parse(r.out);
  const int estimate = report["template"]["threshold"];
  // The estimate has to be below 12, because at 12 the plain run above found too few edges.
  EXPECT_GT(estimate, 0);
  EXPECT_LT(estimate, 12);
  // The thresholds reported are those used: the same run as with the
  // estimate asked for from the start.
  const Result zero = run(with(low, {"--robust", "--template-threshold", "0", "--test-threshold", "0"}));
  // A threshold of 0 asks for the estimate. The two reports can be equal only if the retry draws
  // its samples as a fresh run with the same seed does.
  ASSERT_EQ(zero.status, 0) << zero.err;
  auto direct = nlohmann::ordered_json::parse(zero.out);
  report.erase("timings_ms");
  direct.erase("timings_ms");
  EXPECT_EQ(report, direct);
}

TEST_F(Cli, RobustAddsTheQualityAndSubpixelCentres) {
  const std::vector<std::string> args = with(
      pair_args(), {"--seed", "11", "--robust", "--box", "10,10,48,48", "--box", "50,35,82,66", "--json", "-"});
  // One thread here and eight below: the results must not depend on how the work is divided.
  const Result r = run(with(args, {"--threads", "1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"seed", "template", "test", "matches", "quality", "features", "timings_ms"}));
  const double quality = report["quality"];
  EXPECT_GE(quality, 0.6);
  char figure[16];
  // The messages show two decimals while the report holds the full value, so the expected text is
  // formatted from the report. A figure such as "0.87" fits easily into the buffer.
  std::snprintf(figure, sizeof figure, "%.2f", quality);
  EXPECT_NE(r.err.find(std::string("Images are mapped ... Template image mapped to test image.\nAlignment quality: ") +
                       figure + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(std::string("Robust mapping; alignment quality ") + figure + ".\n"), std::string::npos);
  ASSERT_EQ(report["features"].size(), 2u);
  for (const auto& f : report["features"]) {
    EXPECT_EQ(keys_of(f),
              (std::vector<std::string>{"box", "centre", "centre_subpixel", "confidence", "hull", "points"}));
    // Both boxes sit on their true place.
    EXPECT_GE(f["confidence"].get<double>(), 0.9);
    EXPECT_LE(f["confidence"].get<double>(), 1.0);
    const double x = f["centre_subpixel"][0];
    // With rounding by floor of x plus 0.5, 31.4 gives 31 and 31.5 gives 32. The floors are
    // doubles, but the JSON library compares numbers by value, so 31.0 equals 31.
    const double y = f["centre_subpixel"][1];
    // The whole-pixel centre is the sub-pixel one rounded to the nearest.
    EXPECT_EQ(f["centre"], nlohmann::ordered_json({std::floor(x + 0.5), std::floor(y + 0.5)}));
  }

  // Whatever the thread count, the same report apart from the timings.
  const Result many = run(with(args, {"--threads", "8"}));
  ASSERT_EQ(many.status, 0) << many.err;
  auto a = json::parse(r.out);
  auto b = json::parse(many.out);
  a.erase("timings_ms");
  b.erase("timings_ms");
  EXPECT_EQ(a, b);
}

TEST_F(Cli, ADoubtfulAlignmentLetsTheRunGoOn) {
  const Result r = run({"--template", path("template.pgm"), "--test", path("band.pgm"), "--samples", "80", "--seed",
                        "1", "--robust", "--box", "10,10,48,48", "--json", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json report = json::parse(r.out);
  // The quality lies below the limit for a doubtful alignment, yet the status above is 0: doubt is
  // a warning for the user and not a failure.
  EXPECT_LT(report["quality"].get<double>(), 0.6);
  EXPECT_NE(r.err.find("Alignment doubtful ... Template image mapped to test image.\nAlignment quality: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nThe alignment is doubtful: check the located features.\n"), std::string::npos);
  EXPECT_EQ(report["features"].size(), 1u);
}

TEST_F(Cli, ReduceKeepsThePointsNearEachCentre) {
  // The fixed seed gives both runs the same located points, so they differ only by what --reduce
  // takes away.
  const std::vector<std::string> args = with(pair_args(), {"--seed", "5", "--box", "10,10,48,48", "--json", "-"});
  const Result plain = run(args);
  const Result reduced = run(with(args, {"--reduce"}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(reduced.status, 0) << reduced.err;
  // With the report on standard output the summary goes to standard error.
  EXPECT_NE(reduced.err.find("Feature 1: box (10, 10)-(48, 48)"), std::string::npos);
  const json p = json::parse(plain.out)["features"][0]["points"];
  const json r = json::parse(reduced.out)["features"][0]["points"];
  PointList located;
  for (const json& q : p) located.push_back({q[0], q[1]});
  // The expected points come from calling the library's own reduction on the unreduced report, so
  // the test checks that the option applies it and keeps the order of the points.
  const PointList kept = reduce_outliers(located, 0);
  ASSERT_EQ(r.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(r[i], json({kept[i].x, kept[i].y}));
}

TEST_F(Cli, AnEstimatedThresholdLetsTheRunGoOn) {
  const Result r = run(with(pair_args(), {"--seed", "2", "--template-threshold", "0", "--json", path("e.json")}));
  ASSERT_EQ(r.status, 0) << r.err;
  const json report = read_json(path("e.json"));
  // The message has to name the same number as the report, which shows that the estimate announced
  // is the one used.
  const int estimate = report["template"]["threshold"];
  EXPECT_NE(r.err.find("Threshold estimation ... Template view threshold estimated to be " +
                       std::to_string(estimate) + "."),
            std::string::npos)
      << r.err;
  // No box was given, so the list is present but empty.
  EXPECT_TRUE(report["features"].empty());
}

// The sigma fields take a comma as the decimal separator, as the panel does.
TEST_F(Cli, ACommaSigmaIsReadAsTheDecimalPoint) {
  const Result comma = run(with(pair_args(), {"--seed", "4", "--template-sigma", "2,5", "--json", "-"}));
  ASSERT_EQ(comma.status, 0) << comma.err;
  const Result point = run(with(pair_args(), {"--seed", "4", "--template-sigma", "2.5", "--json", "-"}));
  ASSERT_EQ(point.status, 0) << point.err;
  json a = json::parse(comma.out);
  json b = json::parse(point.out);
  // The value is checked on its own, since two runs that both misread the text could still agree
  // with each other.
  EXPECT_EQ(a["template"]["sigma"], 2.5);
  a.erase("timings_ms");
  b.erase("timings_ms");
  EXPECT_EQ(a, b);
}

// The arguments stand alone here, because some cases replace the pictures of the pair. In them @t
// is the template and @s the test picture.
struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // on standard error
};

class CliFailures : public Cli, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailures, EndTheRunWithANonZeroStatus) {
  // All cases use this one name, so a file left by an earlier case must not be mistaken for one
  // written by this run.
  std::filesystem::remove(path("fail.json"));
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    // Only an argument that is exactly the mark is replaced.
    if (a == "@t") a = path("template.pgm");
    if (a == "@s") a = path("test.pgm");
  }
  const Result r = run(with(args, {"--seed", "1", "--json", path("fail.json")}));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // A failed run must not leave a report behind that could be taken for a result.
  EXPECT_FALSE(std::filesystem::exists(path("fail.json")));
}

// Each message is searched for as a part of standard error. The case with too few edge pixels
// therefore stops before the number, which depends on the generated picture. In the first case
// both pictures are missing and the template is the one reported, as it is loaded first.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliFailures,
    ::testing::Values(
        FailureCase{"MissingTemplate",
                    {"--template", "/nonexistent/korvane/none.pgm", "--test", "/nonexistent/korvane/none.pgm"},
                    "Load template image ... Cannot read the picture \"none.pgm\": The file cannot be opened."},
        FailureCase{"RadialBinsZero",
                    {"--template", "@t", "--test", "@s", "--samples", "80", "--radial-bins", "0"},
                    "Map image ... The number of radial bins must be between 1 and 32."},
        FailureCase{"TooManySamples",
                    {"--template", "@t", "--test", "@s", "--samples", "100000"},
                    "Edge detection ... Sample at most 20000 pixels per picture"},
        FailureCase{"TooFewSamples",
                    {"--template", "@t", "--test", "@s", "--samples", "2"},
                    "Edge detection ... Sample at least 3 pixels per picture"},
        FailureCase{"TooFewEdgePixels",
                    {"--template", "@t", "--test", "@s", "--samples", "5000"},
                    "Edge detection ... Only "},
        FailureCase{"BadSigma",
                    {"--template", "@t", "--test", "@s", "--samples", "80", "--test-sigma", "0"},
                    "Edge detection ... Sigma must be a number greater than 0."},
        FailureCase{"NegativeSigma",
                    {"--template", "@t", "--test", "@s", "--samples", "80", "--template-sigma", "-1.5"},
                    "Edge detection ... Sigma must be a number greater than 0."},
        FailureCase{"BoxOutsideThePicture",
                    {"--template", "@t", "--test", "@s", "--samples", "80", "--box", "0,0,10,10"},
                    "Outside image ... Cursor outside of image."},
        FailureCase{"BadBoxText", {"--template", "@t", "--test", "@s", "--box", "1,2,3"}, "--box"},
        FailureCase{"BadOnOff", {"--template", "@t", "--test", "@s", "--test-thinning", "yes"}, "test-thinning"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct UsageCase {
  std::string name;
  std::vector<std::string> args;  // after the pair's; @t is the template, @dir/ the test's folder
  std::string message;            // the whole of standard error
};

// Without this function googletest would print the bytes of the struct in its messages. It is
// found because it is in the namespace of the type.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

// Arguments the run cannot take are refused before any work, with status 2,
// and leave every file as it was.
TEST_P(CliUsage, IsRefusedBeforeAnyWork) {
  // Read before the run, so that a template overwritten through the link or by its own name is
  // noticed at the end.
  const std::string picture = tp::read_file(path("template.pgm"));
  // Creating a link fails when the name exists, and earlier cases leave one. Removing it takes
  // away the link and not the template it points to.
  std::filesystem::remove(path("link.pgm"));
  std::filesystem::create_symlink(path("template.pgm"), path("link.pgm"));
  for (const char* name : {"one.out", "usage.json"}) std::filesystem::remove(path(name));
  auto expand = [](std::string text) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@t", path("template.pgm")},
                                     std::pair<std::string, std::string>{"@dir/", path("")}}) {
      // The search goes on after the inserted path, so a path that happened to contain the mark
      // would not be replaced again without end.
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    }
    return text;
  };
  std::vector<std::string> args{"--template", path("template.pgm"), "--test", path("test.pgm")};
  for (const std::string& a : GetParam().args) args.push_back(expand(a));
  const Result r = run(args);
  EXPECT_EQ(r.status, 2);
  // The whole of standard error is compared: any line from loading or detection before the refusal
  // would fail the test. The marks are expanded in the message too, since it quotes the paths as
  // given.
  EXPECT_EQ(r.err, expand(GetParam().message) + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tp::read_file(path("template.pgm")), picture);
  EXPECT_FALSE(std::filesystem::exists(path("one.out")));
  EXPECT_FALSE(std::filesystem::exists(path("usage.json")));
}

// The upper limit in a message belongs to its option: 2147483647 for the numeric fields, 256 for
// the threads and 4294967295 for the seed. When three outputs share a file only the first clash is
// reported, here --save-test against --save-template.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliUsage,
    ::testing::Values(
        UsageCase{"SamplesWithAnExponent",
                  {"--samples", "1e3"},
                  "--samples: \"1e3\" is not a whole number from 0 to 2147483647 (digits only)."},
        UsageCase{"ThresholdWithABlank",
                  {"--template-threshold", " 12"},
                  "--template-threshold: \" 12\" is not a whole number from 0 to 2147483647 (digits only)."},
        UsageCase{"ThresholdBeyondTheField",
                  {"--test-threshold", "2147483648"},
                  "--test-threshold: \"2147483648\" is not a whole number from 0 to 2147483647 (digits only)."},
        UsageCase{"SignedBins",
                  {"--angular-bins", "+10"},
                  "--angular-bins: \"+10\" is not a whole number from 0 to 2147483647 (digits only)."},
        UsageCase{"EmptyBins",
                  {"--radial-bins", ""},
                  "--radial-bins: \"\" is not a whole number from 0 to 2147483647 (digits only)."},
        UsageCase{"NegativeThreads",
                  {"--threads", "-1"},
                  "--threads: \"-1\" is not a whole number from 0 to 256 (digits only)."},
        UsageCase{"FractionalSeed",
                  {"--seed", "1.5"},
                  "--seed: \"1.5\" is not a whole number from 0 to 4294967295 (digits only)."},
        UsageCase{"SigmaNotANumber",
                  {"--test-sigma", "x"},
                  "--test-sigma: \"x\" is not a decimal number; give a sigma greater than 0, such as 1.5."},
        UsageCase{"SigmaWithTwoSeparators",
                  {"--template-sigma", "1,5.2"},
                  "--template-sigma: \"1,5.2\" is not a decimal number; give a sigma greater than 0, such as 1.5."},
        UsageCase{"ReportOverTheTemplate",
                  {"--json", "@t"},
                  "--json: \"@t\" is the same file as the --template picture \"@t\"; writing it would destroy the "
                  "picture. Choose another file."},
        UsageCase{"SaveThroughALinkToTheTemplate",
                  {"--save-template", "@dir/link.pgm"},
                  "--save-template: \"@dir/link.pgm\" is the same file as the --template picture \"@t\"; writing it "
                  "would destroy the picture. Choose another file."},
        UsageCase{"AllOutputsToOneFile",
                  {"--save-template", "@dir/one.out", "--save-test", "@dir/one.out", "--json", "@dir/one.out"},
                  "--save-test: \"@dir/one.out\" is the same file as --save-template \"@dir/one.out\"; only the last "
                  "written would be kept. Give each output a file of its own."}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// The redirection is shell text and goes into the command unquoted.
struct LostOutputCase {
  std::string name;
  std::vector<std::string> args;
  std::string redirection;
  std::string message;  // the last line on standard error
};

void PrintTo(const LostOutputCase& c, std::ostream* out) { *out << c.name; }

class CliLostOutput : public Cli, public ::testing::WithParamInterface<LostOutputCase> {};

// A summary or report that cannot reach standard output fails the run.
TEST_P(CliLostOutput, FailsTheRun) {
  // The same arguments with a working standard output give status 0 in the tests above, so the
  // failure comes from the redirection.
  const Result r = run(with(pair_args(), GetParam().args), GetParam().redirection);
  EXPECT_EQ(r.status, 1);
  const std::string last = GetParam().message + "\n";
  // The sizes are unsigned, so a shorter text would make the subtraction below wrap round; the
  // assertion stops the test before that.
  ASSERT_GE(r.err.size(), last.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
}

// /dev/full accepts the opening and refuses the data, while ">&-" starts the program without
// descriptor 1 at all. The summary and the report are written by different steps, so each is tried
// with both.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliLostOutput,
    ::testing::Values(LostOutputCase{"SummaryOnAFullDevice", {"--seed", "1"}, ">/dev/full",
                                     "Cannot write the summary to standard output."},
                      LostOutputCase{"SummaryOnAClosedStream", {"--seed", "1"}, ">&-",
                                     "Cannot write the summary to standard output."},
                      LostOutputCase{"ReportOnAFullDevice", {"--seed", "1", "--json", "-"}, ">/dev/full",
                                     "Cannot write the report to standard output."},
                      LostOutputCase{"ReportOnAClosedStream", {"--seed", "1", "--json", "-"}, ">&-",
                                     "Cannot write the report to standard output."}),
    [](const ::testing::TestParamInfo<LostOutputCase>& info) { return info.param.name; });

struct ReproducerCase {
  std::string name;
  std::vector<std::string> args;  // @t, @s: the pair; @dir/: the test files' folder
  // An address-space limit in KB for the run (0: none): it shows that a
  // large sparse file is never read whole and, where limit_decides, makes a
  // refusal that depends on the memory the same on every machine.
  int64_t memory_limit_kb;
  bool limit_decides;
  int status;
  std::string message;  // on standard error
};

void PrintTo(const ReproducerCase& c, std::ostream* out) { *out << c.name; }

void write_bytes(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// Hostile inputs, each small or sparse so that the run is quick: every one
// ends with a clear message and bounded memory.
class CliReproducers : public Cli, public ::testing::WithParamInterface<ReproducerCase> {
 protected:
  // This hides the base class's function of the same name, and googletest calls only this one. The
  // base version has to be called first, because it creates the folder that path() uses.
  static void SetUpTestSuite() {
    Cli::SetUpTestSuite();
    // A valid 1-pixel raw picture followed by a 3 GB sparse tail of zeros.
    write_bytes(path("one-pixel.pgm"), std::string("P5\n1 1\n255\n\x80", 12));
    // Growing the file this way leaves a hole that reads as zeros, so it takes hardly any space on
    // the disk.
    std::filesystem::resize_file(path("one-pixel.pgm"), 3'000'000'000);
    write_bytes(path("long-line.pgm"), "P5\n" + std::string(2'000'000, '1') + "\n1\n255\n");
    // 19 bytes each, declaring 10000 x 10000 pixels that never follow.
    write_bytes(path("giant-a.pgm"), "P5\n10000 10000\n255\n");
    write_bytes(path("giant-b.pgm"), "P5\n10000 10000\n255\n");
  }
};

// AddressSanitizer reserves terabytes of address space at start, so a
// program built with it cannot run under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for __has_feature is nested because a compiler without it could not even read the call,
// not even behind an && in one condition.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_P(CliReproducers, EndWithAClearMessage) {
  const ReproducerCase& c = GetParam();
  // Cases that only use the limit as a guard still run without it. A case whose outcome depends on
  // it is skipped.
  if (kAddressSanitizer && c.limit_decides) GTEST_SKIP() << "needs an address-space limit";
  const bool limited = c.memory_limit_kb > 0 && !kAddressSanitizer;
  // The limit is set in the shell and inherited by the program. If it cannot be set, the && keeps
  // the program from running without it.
  std::string command = limited ? "ulimit -v " + std::to_string(c.memory_limit_kb) + " && " : "";
  // With exec the program takes the shell's place, so a crash is seen as a signal by the check of
  // WIFEXITED and not as an exit code made up by the shell.
  command += std::string("exec '") + KORVANE_CLI_PATH + "' --seed 1";
  for (std::string a : c.args) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@t", path("template.pgm")},
                                     std::pair<std::string, std::string>{"@s", path("test.pgm")},
                                     std::pair<std::string, std::string>{"@dir/", path("")}}) {
      // The mark is replaced only at the start of an argument, which is enough since each one
      // stands for a path or the beginning of one.
      if (a.rfind(key, 0) == 0) a = value + a.substr(key.size());
    }
    command += " '" + a + "'";
  }
  command += " >'" + path("stdout") + "' 2>'" + path("stderr") + "'";
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw)) << command;
  const std::string err = tp::read_file(path("stderr"));
  EXPECT_EQ(WEXITSTATUS(raw), c.status) << err;
  EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

// A limit of 1'000'000 KB is about 1 GB, well below the 3 GB file, so reading that file whole
// would fail in another way. The tiny sigma is 1e-201: it is still greater than 0 as a double
// although its square is not, and the run has to succeed with it.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliReproducers,
    ::testing::Values(
        // Reading stops at the end of the raster: under a 1 GB limit the
        // picture loads and the run goes on to its detection.
        ReproducerCase{"JunkAfterAOnePixelPicture",
                       {"--template", "@t", "--test", "@dir/one-pixel.pgm", "--samples", "80"},
                       1'000'000,
                       false,
                       1,
                       "Edge detection ... Sigma is too large for this picture."},
        ReproducerCase{"EndlessZerosAsAPicture",
                       {"--template", "/dev/zero", "--test", "@s"},
                       1'000'000,
                       false,
                       1,
                       // The loader takes regular files only, so an endless device is refused unread.
                       "Load template image ... Cannot read the picture \"zero\": The file cannot be read."},
        ReproducerCase{"AnOverLongHeaderLine",
                       {"--template", "@dir/long-line.pgm", "--test", "@s"},
                       0,
                       false,
                       1,
                       "Load template image ... Cannot read the picture \"long-line.pgm\": The file has a header line "
                       "longer than 1 MB; it is not a picture."},
        ReproducerCase{"RadialBinsFarBeyondTheField",
                       {"--template", "@t", "--test", "@s", "--samples", "80", "--radial-bins", "100000"},
                       1'000'000,
                       false,
                       1,
                       "Map image ... The number of radial bins must be between 1 and 32."},
        // The first fits under 4.5 GB on its own (3.3 GB) or is refused by
        // the reader; the second, with the first's detection still to
        // come, cannot fit.
        ReproducerCase{"TwoTinyFilesDeclaringHugePictures",
                       {"--template", "@dir/giant-a.pgm", "--test", "@dir/giant-b.pgm"},
                       4'500'000,
                       true,
                       1,
                       // Their rasters are missing, which the reader sees before it reads anything more.
                       "The picture ends 100,000,000 pixels early: the header promises 10000 x 10000."},
        ReproducerCase{"ATinySigmaGivesTheOneWeightKernel",
                       {"--template", "@t", "--test", "@s", "--samples", "80", "--template-sigma",
                        "0." + std::string(200, '0') + "1"},
                       0,
                       false,
                       0,
                       "Images are mapped ... Template image mapped to test image."},
        ReproducerCase{"ASigmaFarBeyondThePicture",
                       {"--template", "@t", "--test", "@s", "--samples", "80", "--test-sigma", "100000"},
                       0,
                       false,
                       1,
                       "Edge detection ... Sigma is too large for this picture."}),
    [](const ::testing::TestParamInfo<ReproducerCase>& info) { return info.param.name; });
// ---- The batch form ------------------------------------------------------

void write_text(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The lines of a JSON-lines file.
std::vector<json> read_lines(const std::string& file) {
  std::vector<json> lines;
  std::istringstream in(tp::read_file(file));
  // A line that is not valid JSON throws here and fails the test, so a torn or mixed line cannot
  // slip through.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

class CliBatch : public Cli {
 protected:
  // Test pictures of the blocks moved by a few pixels each, in a folder of
  // their own; the list holds their paths in order.
  void SetUp() override {
    // The folder is emptied before each test because some tests add files to it, and a test that
    // reads the whole folder would find them.
    std::filesystem::remove_all(path("batch"));
    std::filesystem::create_directory(path("batch"));
    const std::pair<int32_t, int32_t> moves[] = {{3, 2}, {1, 4}, {-2, 1}, {4, -1}};
    for (std::size_t i = 0; i < std::size(moves); ++i) {
      const std::string picture = path("batch/p" + std::to_string(i) + ".pgm");
      // The first move is the same as for test.pgm. The others differ in size and sign, so results
      // put in the wrong order would not match.
      tp::write_pgm_file(picture, synthetic::shapes_picture(kWidth, kHeight, moves[i].first, moves[i].second), kWidth,
                         kHeight);
      list.push_back(picture);
    }
  }

  static std::vector<std::string> batch_args(const std::vector<std::string>& tests,
                                             const std::string& templ = path("template.pgm")) {
    // The single runs below repeat these options word for word, so a change here has to be made
    // there too.
    std::vector<std::string> args{"--template", templ, "--samples", "80", "--robust", "--box",
                                  "10,10,48,48", "--box", "50,35,82,66"};
    for (const std::string& t : tests) args.insert(args.end(), {"--test", t});
    return args;
  }

  std::vector<std::string> list;
};

// Each picture of a batch is the single run with the seed plus its index:
// the same threshold, quality, features and overlay, whatever the number
// of runs side by side, and the lines and rows come in list order.
TEST_F(CliBatch, EachPictureIsTheSingleRunWithItsSeed) {
  std::string first_lines;
  for (const char* jobs : {"1", "8"}) {
    // Overlays from the first pass must not satisfy the checks of the second.
    std::filesystem::remove_all(path("overlays"));
    const Result r = run(with(batch_args(list), {"--seed", "20", "--jobs", jobs, "--jsonl", path("b.jsonl"), "--csv",
                                                 path("b.csv"), "--overlay-dir", path("overlays")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Seed 20;"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("4 test pictures: 4 ok, 0 failed."), std::string::npos) << r.err;
    const std::string lines = tp::read_file(path("b.jsonl"));
    if (first_lines.empty()) first_lines = lines;
    // The lines carry no timings, so the files can be compared byte for byte between one job and
    // eight.
    EXPECT_EQ(lines, first_lines) << "--jobs " << jobs;

    const std::vector<json> batch = read_lines(path("b.jsonl"));
    ASSERT_EQ(batch.size(), list.size());
    const std::string csv = tp::read_file(path("b.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "path,status,feature,left,top,right,bottom,centre_x,centre_y,subpixel_x,subpixel_y,points,confidence,"
              "quality,message");
    // One header line and two rows for each of the four pictures make 9. Counting newlines works
    // because a message is put on one line before it is written.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 2 * std::ptrdiff_t(list.size()));
    std::size_t at = csv.find('\n') + 1;
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      const json& line = batch[i];
      EXPECT_EQ(line["path"], list[i]);
      // The seed follows the position in the list, not the order in which the runs end: the third
      // picture has 22.
      EXPECT_EQ(line["seed"], 20 + i);
      EXPECT_EQ(line["status"], "ok");
      const std::vector<std::string> single_args{"--template", path("template.pgm"), "--test", list[i], "--samples",
                                                 "80", "--robust", "--box", "10,10,48,48", "--box", "50,35,82,66",
                                                 "--seed", std::to_string(20 + i), "--json", path("single.json"),
                                                 "--save-overlay", path("single.png")};
      const Result single = run(single_args);
      ASSERT_EQ(single.status, 0) << single.err;
      const json report = read_json(path("single.json"));
      EXPECT_EQ(line["threshold"], report["test"]["threshold"]);
      EXPECT_EQ(line["quality"], report["quality"]);
      EXPECT_EQ(line["features"], report["features"]);
      EXPECT_NE(single.err.find(line["message"].get<std::string>()), std::string::npos);
      // The overlay takes the picture's name with the extension changed to png, which is why two
      // pictures of one name in different folders would clash.
      EXPECT_EQ(tp::read_file(path("overlays/p" + std::to_string(i) + ".png")), tp::read_file(path("single.png")));
      // The rows of the picture: one per feature, with the line's values.
      for (int k = 0; k < 2; ++k) {
        const json& f = report["features"][k];
        // The rows are read one after another across all pictures, so the offset is carried over
        // and a row out of order fails here.
        const std::string row = csv.substr(at, csv.find('\n', at) - at);
        at += row.size() + 1;
        // Whole numbers are converted by get<int>, while the decimals use dump(), the same
        // shortest form that the CSV writer uses. The text ends after the quality, so the message
        // that follows is not compared.
        const std::string expected = list[i] + ",ok," + std::to_string(k + 1) + "," +
                                     std::to_string(f["box"][0].get<int>()) + "," +
                                     std::to_string(f["box"][1].get<int>()) + "," +
                                     std::to_string(f["box"][2].get<int>()) + "," +
                                     std::to_string(f["box"][3].get<int>()) + "," +
                                     std::to_string(f["centre"][0].get<int>()) + "," +
                                     std::to_string(f["centre"][1].get<int>()) + "," + f["centre_subpixel"][0].dump() +
                                     "," + f["centre_subpixel"][1].dump() + "," + std::to_string(f["points"].size()) +
                                     "," + f["confidence"].dump() + "," + report["quality"].dump() + ",";
        EXPECT_EQ(row.substr(0, expected.size()), expected);
      }
    }
  }
}

// A picture that cannot be loaded gets its line with the message; the others
// run as they would alone, and the status is 3.
TEST_F(CliBatch, AFailingPictureLeavesTheOthersAndEndsWithStatusThree) {
  write_text(path("batch/text.pgm"), "not a picture\n");
  // The missing file and the unreadable one stand between two good pictures, so the last one shows
  // that the batch went on after both.
  const std::vector<std::string> tests{list[0], path("batch/none.pgm"), path("batch/text.pgm"), list[1]};
  const Result r = run(with(batch_args(tests), {"--seed", "4", "--jsonl", path("f.jsonl"), "--csv", path("f.csv")}));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("4 test pictures: 2 ok, 2 failed."), std::string::npos) << r.err;
  const std::vector<json> lines = read_lines(path("f.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[3]["status"], "ok");
  EXPECT_EQ(lines[1]["status"], "failed");
  EXPECT_EQ(lines[1]["message"], "Load test image ... Cannot read the picture \"none.pgm\": The file cannot be opened.");
  EXPECT_FALSE(lines[1].contains("features"));
  EXPECT_EQ(lines[2]["status"], "failed");
  EXPECT_EQ(lines[2]["message"].get<std::string>().rfind("Load test image ... Cannot read the picture \"text.pgm\"", 0),
            0u)
      << lines[2];
  // Every picture is still its own single run.
  const Result single = run({"--template", path("template.pgm"), "--test", list[1], "--samples", "80", "--robust",
                             "--box", "10,10,48,48", "--box", "50,35,82,66", "--seed", "7", "--json", "-"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(lines[3]["features"], json::parse(single.out)["features"]);
  const std::string csv = tp::read_file(path("f.csv"));
  // Thirteen commas lie between the status and the message, around the eleven feature fields and
  // the quality, all empty. The message is quoted because it contains quotes itself, and the text
  // stops before the first of them, which the file holds doubled.
  const std::string failed_row = path("batch/none.pgm") + ",failed,,,,,,,,,,,,,\"Load test image ... Cannot read";
  EXPECT_NE(csv.find(failed_row), std::string::npos) << csv;
  // A failing template ends the batch with status 1 before any picture.
  const Result templ = run(with(batch_args(tests, path("batch/none.pgm")), {"--jsonl", path("t.jsonl")}));
  EXPECT_EQ(templ.status, 1);
  EXPECT_NE(templ.err.find("Load template image ... Cannot read the picture"), std::string::npos) << templ.err;
  // The output file must not even be created, since a batch without a usable template has nothing
  // to put into it.
  EXPECT_FALSE(std::filesystem::exists(path("t.jsonl")));
}

// --resume runs only the pictures without a line, with the seeds of the
// first batch (given again or read from its lines), and a last line cut
// short by a kill is cut off and redone.
TEST_F(CliBatch, ResumeRunsOnlyWhatIsMissing) {
  const std::vector<std::string> args = with(batch_args(list), {"--jsonl", path("r.jsonl"), "--csv", path("r.csv")});
  ASSERT_EQ(run(with(args, {"--seed", "30"})).status, 0);
  // The files of the full batch are the reference: whatever is cut away below, resuming has to
  // restore them to the byte.
  const std::string whole = tp::read_file(path("r.jsonl"));
  const std::string whole_csv = tp::read_file(path("r.csv"));
  // Where each line ends; the CSV file has its header and two rows a picture.
  auto line_ends = [](const std::string& text) {
    std::vector<std::size_t> ends;
    // Each offset is one past a newline, so a text cut to that length ends with a whole line.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ends.push_back(at + 1);
    return ends;
  };
  const std::vector<std::size_t> ends = line_ends(whole);
  const std::vector<std::size_t> csv_ends = line_ends(whole_csv);
  ASSERT_EQ(ends.size(), list.size());
  ASSERT_EQ(csv_ends.size(), 1 + 2 * list.size());

  struct Case {
    const char* name;
    std::size_t lines;  // whole lines of the first batch left
    bool cut_short;     // and half of the next one
    bool seed_given;
    const char* ran;    // the pictures run again
  };
  // With two whole lines left, two of the four pictures are run, hence "2/2": the progress counts
  // only what is still to do. With one line left it is "3/3", and a complete file runs nothing and
  // shows no progress at all.
  const Case cases[] = {{"two lines and half a line", 2, true, true, "2/2"},
                        {"one line, seed from the file", 1, false, false, "3/3"},
                        {"a whole file", 4, false, true, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t kept = c.lines == 0 ? 0 : ends[c.lines - 1];
    // Entry 0 is the end of the header, so entry 2 times n is the end of the rows of n pictures:
    // for two pictures it is entry 4, after the header and four rows.
    const std::size_t csv_kept = csv_ends[2 * c.lines];
    // The middle between two line ends falls inside the next line, which leaves it without its
    // newline as a killed run would.
    write_text(path("r.jsonl"), whole.substr(0, c.cut_short ? (kept + ends[c.lines]) / 2 : kept));
    write_text(path("r.csv"), whole_csv.substr(0, c.cut_short ? (csv_kept + csv_ends[2 * c.lines + 1]) / 2 : csv_kept));
    // Without --seed the files can match only if the base of 30 is worked out from the line that
    // was kept.
    const Result r = run(c.seed_given ? with(args, {"--resume", "--seed", "30"}) : with(args, {"--resume"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tp::read_file(path("r.jsonl")), whole);
    EXPECT_EQ(tp::read_file(path("r.csv")), whole_csv);
    if (c.ran) {
      EXPECT_NE(r.err.find(std::string(c.ran) + " pictures done"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("pictures done"), std::string::npos) << r.err;
    }
  }
  // A picture that failed before is not run again, and still counts.
  write_text(path("r.jsonl"), whole + "{\"path\":\"" + path("band.pgm") + "\",\"seed\":34,\"status\":\"failed\"}\n");
  // Both pictures have a line now, so nothing is run, and the status of 3 can come only from the
  // failure that was read back.
  const Result r = run(with(batch_args({list[0], path("band.pgm")}), {"--jsonl", path("r.jsonl"), "--resume"}));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err.find("pictures done"), std::string::npos) << r.err;
}

// The list from a file and from a folder: paths in the file's order
// (comments and blank lines left out, a folder standing for its pictures),
// and a folder's pictures by name, whatever the case of the extension.
TEST_F(CliBatch, TheListComesFromAFileOrAFolder) {
  write_text(path("batch/notes.txt"), "not a picture");
  // A folder with a picture's name must be passed over as well, as must the text file; only the
  // regular files with a known extension belong to the list.
  std::filesystem::create_directory(path("batch/sub.pgm"));
  // This name tests three things at once: an extension in capitals, a comma that has to be quoted
  // in the CSV file, and a capital letter that sorts before the p of the others.
  std::filesystem::copy_file(list[0], path("batch/Q,1.PGM"));
  write_text(path("list.txt"), "# the line's pictures\n" + list[2] + "\n\n" + list[0] + "\n" + path("batch") +
                                       "\n");
  // The picture given by --test comes before those from the list file, although the option stands
  // with the template's arguments. Three jobs show that the order does not depend on which run
  // ends first.
  const Result r = run(with(batch_args({list[3]}),
                            {"--tests-from", path("list.txt"), "--seed", "1", "--jobs", "3", "--csv", path("l.csv")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "with --csv the lines are not on standard output";
  const std::string csv = tp::read_file(path("l.csv"));
  std::vector<std::string> rows;
  for (std::size_t at = csv.find('\n') + 1; at < csv.size(); at = csv.find('\n', at) + 1) {
    const std::string row = csv.substr(at, csv.find('\n', at) - at);
    // Every picture has two rows, and keeping only the row of feature 1 leaves one path for each.
    // The path is cut as it stands in the file, so a quoted one keeps its quotes.
    if (row.find(",ok,1,") != std::string::npos) rows.push_back(row.substr(0, row.find(",ok,1,")));
  }
  const std::string folder = path("batch") + "/";
  // First comes the --test picture, then the two listed files, then the five pictures of the
  // folder. Pictures named both ways appear twice, because duplicates are kept.
  EXPECT_EQ(rows, (std::vector<std::string>{list[3], list[2], list[0], "\"" + folder + "Q,1.PGM\"", list[0], list[1],
                                            list[2], list[3]}));

  // A folder alone is a batch; its lines go to standard output.
  const Result folder_run = run(with(batch_args({path("batch")}), {"--seed", "1"}));
  ASSERT_EQ(folder_run.status, 0) << folder_run.err;
  std::istringstream out(folder_run.out);
  std::vector<std::string> folder_paths;
  for (std::string text; std::getline(out, text);) folder_paths.push_back(json::parse(text)["path"]);
  // In the JSON lines the path with the comma stands without the CSV quotes.
  EXPECT_EQ(folder_paths, (std::vector<std::string>{folder + "Q,1.PGM", list[0], list[1], list[2], list[3]}));
}

struct BatchUsageCase {
  std::string name;
  std::vector<std::string> args;  // after the template's and two tests'; @dir/ is the fixture's folder
  std::string message;            // the whole of standard error
};

void PrintTo(const BatchUsageCase& c, std::ostream* out) { *out << c.name; }

class CliBatchUsage : public Cli, public ::testing::WithParamInterface<BatchUsageCase> {};

// Arguments a batch cannot take are refused with status 2 before any work.
TEST_P(CliBatchUsage, IsRefusedBeforeAnyWork) {
  std::filesystem::remove(path("u.jsonl"));
  // Two different pictures share the name x.pgm, so their overlays would both be written to
  // ov/x.png.
  std::filesystem::create_directories(path("twins/a"));
  std::filesystem::create_directories(path("twins/b"));
  // The folder is shared by all cases of the suite, so from the second case on the copies exist
  // already and copying without this option would fail.
  for (const char* twin : {"twins/a/x.pgm", "twins/b/x.pgm"}) std::filesystem::copy_file(path("test.pgm"), path(twin),
                                                                                           std::filesystem::copy_options::overwrite_existing);
  auto expand = [](std::string text) {
    for (std::size_t at = text.find("@dir/"); at != std::string::npos; at = text.find("@dir/", at))
      text.replace(at, 5, path(""));
    return text;
  };
  // Two test pictures make this a batch, so each refusal is the one for the batch form.
  std::vector<std::string> args{"--template", path("template.pgm"), "--test", path("test.pgm"), "--test",
                                path("band.pgm")};
  for (const std::string& a : GetParam().args) args.push_back(expand(a));
  const Result r = run(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, expand(GetParam().message) + "\n");
  EXPECT_EQ(r.out, "");
  // A refusal must come before the output is opened, because opening it could already create the
  // file.
  EXPECT_FALSE(std::filesystem::exists(path("u.jsonl")));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliBatchUsage,
    ::testing::Values(
        BatchUsageCase{"ResumeWithoutLines",
                       {"--resume"},
                       "--resume needs --jsonl FILE: the pictures with a line in it are skipped."},
        BatchUsageCase{"ASingleRunsReport",
                       {"--json", "@dir/u.jsonl"},
                       "--json writes the result of a single run; a batch writes --jsonl, --csv and --overlay-dir."},
        BatchUsageCase{"LinesOverATestPicture",
                       {"--jsonl", "@dir/band.pgm"},
                       "--jsonl: \"@dir/band.pgm\" is the same file as the --test picture \"@dir/band.pgm\"; "
                       "writing it would destroy the picture. Choose another file."},
        BatchUsageCase{"TwoPicturesOneOverlay",
                       {"--test", "@dir/twins/a/x.pgm", "--test", "@dir/twins/b/x.pgm", "--overlay-dir", "@dir/ov",
                        "--jsonl", "@dir/u.jsonl"},
                       "--overlay-dir: \"@dir/ov/x.png\" is the same file as --overlay-dir \"@dir/ov/x.png\"; only "
                       "the last written would be kept. Give each output a file of its own."},
        BatchUsageCase{"BothOnStandardOutput",
                       {"--jsonl", "-", "--csv", "-"},
                       "--csv: only one of --jsonl and --csv can write to standard output."},
        BatchUsageCase{"AMissingList",
                       {"--tests-from", "@dir/no-list.txt"},
                       "--tests-from: cannot read the list \"@dir/no-list.txt\"."},
        BatchUsageCase{"TooManyJobs", {"--jobs", "300"}, "--jobs: \"300\" is not a whole number from 0 to 256 (digits only)."}),
    [](const ::testing::TestParamInfo<BatchUsageCase>& info) { return info.param.name; });

TEST_F(Cli, HelpExplainsEveryOption) {
  const Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  // A new option has to be added to this list by hand, or its missing help text goes unnoticed.
  for (const char* option :
       {"--template", "--test", "--samples", "--angular-bins", "--radial-bins", "--template-sigma",
        "--template-threshold", "--test-sigma", "--test-threshold", "--template-hysteresis", "--template-thinning",
        "--test-hysteresis", "--test-thinning", "--box", "--reduce", "--robust", "--seed", "--save-template", "--save-test",
        "--save-features", "--save-overlay", "--json", "--threads", "--tests-from", "--jsonl", "--csv", "--overlay-dir",
        "--jobs", "--resume"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace korvane
