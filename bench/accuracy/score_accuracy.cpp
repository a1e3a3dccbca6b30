// Scores korvane-cli's feature location against pairs with known warps.
//
//   score_accuracy DATA-FOLDER [--cli PATH] [--seed S] [--seeds N]
//                  [--robust | --both] [--family NAME] [--work FOLDER]
//                  [--csv FILE] [--jobs N] [--verbose]
//
// DATA-FOLDER holds manifest.jsonl and the pictures (make_accuracy_pairs).
// For each pair and seed, korvane-cli is run with the pair's boxes and its
// JSON report read back. The true centre of a box is the mean of the true
// warp applied to the template's sampled points strictly inside the box
// (L < x < R, T < y < B, picture pixels), the same points korvane-cli
// carries; the error is the distance from the reported centre to it. A run
// that fails, or a feature without a centre, counts as a miss at infinite
// distance. One table per mode: per family the boxes scored, the median and
// 90th percentile of the error and the share within 3 px; in robust mode
// also the sub-pixel centre's figures and the mean quality, a table of the
// quality's range on the runs that put every box within 3 px and on the
// others (with how many of those the figure rates 0.6 or more, and how often
// the stage looked for a map in the intensities of smooth pictures and took
// it), and a table of how the features' confidence separates the boxes
// within 3 px from the rest. Families are summed by scene kind: shapes,
// textures, smooth pictures and low-contrast pictures. --jobs runs that
// many korvane-cli at once (each with the threads KORVANE_THREADS gives).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/warp.h"

#ifndef KORVANE_CLI_DEFAULT
#define KORVANE_CLI_DEFAULT "build/cli/korvane-cli"
#endif

namespace {

using korvane::synthetic::Point;
using korvane::synthetic::Warp;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr double kMiss = std::numeric_limits<double>::infinity();

struct Options {
  fs::path data;
  std::string cli = KORVANE_CLI_DEFAULT;
  long seed = 1;
  int seeds = 1;
  bool standard = true;
  bool robust = false;
  std::string family;
  fs::path work;
  std::string csv;
  bool verbose = false;
  int jobs = 1;
};

struct Pair {
  std::string name;
  std::string family;
  std::string scene;
  std::string variant;
  fs::path template_file;
  fs::path test_file;
  std::vector<std::array<int, 4>> boxes;
  Warp warp;
};

// Results of one family in one mode.
struct Tally {
  std::vector<double> errors;     // reported centre
  std::vector<double> sub_errors; // sub-pixel centre (robust mode)
  std::vector<double> qualities;
  // Robust mode: each scored box's confidence beside its error (boxes whose
  // run reported one).
  std::vector<std::pair<double, double>> confidence_error;
  int runs = 0;
  int failed_runs = 0;
  // Robust mode: the quality of the runs that put every scored box within
  // 3 px, and of the completed runs that did not.
  std::vector<double> good_qualities, bad_qualities;
  int gate_opened = 0;  // runs that looked for a map in the intensities
  int swapped = 0;      // runs that took it
  int empty_boxes = 0;  // boxes holding no template sample: not scored
};

void usage() {
  std::fprintf(stderr,
               "usage: score_accuracy DATA-FOLDER [--cli PATH] [--seed S] [--seeds N] [--robust | --both]\n"
               "                      [--family NAME] [--work FOLDER] [--csv FILE] [--jobs N] [--verbose]\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (a == "--cli") {
        auto v = value();
        if (!v) return std::nullopt;
        o.cli = *v;
      } else if (a == "--seed") {
        auto v = value();
        if (!v) return std::nullopt;
        o.seed = std::stol(*v);
      } else if (a == "--seeds") {
        auto v = value();
        if (!v) return std::nullopt;
        o.seeds = std::stoi(*v);
        if (o.seeds < 1) return std::nullopt;
      } else if (a == "--robust") {
        o.standard = false;
        o.robust = true;
      } else if (a == "--both") {
        o.standard = true;
        o.robust = true;
      } else if (a == "--family") {
        auto v = value();
        if (!v) return std::nullopt;
        o.family = *v;
      } else if (a == "--work") {
        auto v = value();
        if (!v) return std::nullopt;
        o.work = *v;
      } else if (a == "--csv") {
        auto v = value();
        if (!v) return std::nullopt;
        o.csv = *v;
      } else if (a == "--jobs") {
        auto v = value();
        if (!v) return std::nullopt;
        o.jobs = std::stoi(*v);
        if (o.jobs < 1) return std::nullopt;
      } else if (a == "--verbose") {
        o.verbose = true;
      } else if (!a.empty() && a[0] != '-' && o.data.empty()) {
        o.data = a;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.data.empty()) return std::nullopt;
  if (o.work.empty()) o.work = o.data / "runs";
  return o;
}

std::vector<Pair> read_manifest(const fs::path& data) {
  std::vector<Pair> pairs;
  std::ifstream f(data / "manifest.jsonl");
  if (!f) throw std::runtime_error("cannot read " + (data / "manifest.jsonl").string());
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    Pair p;
    p.name = j.at("name");
    p.family = j.at("family");
    p.scene = j.value("scene", "");
    p.variant = j.value("variant", "");
    p.template_file = data / j.at("template").get<std::string>();
    p.test_file = data / j.at("test").get<std::string>();
    for (const json& b : j.at("boxes")) p.boxes.push_back({b.at(0), b.at(1), b.at(2), b.at(3)});
    const json& w = j.at("warp");
    for (int i = 0; i < 9; ++i) p.warp.h[static_cast<size_t>(i)] = w.at("h").at(i);
    for (const json& b : w.at("bumps")) p.warp.bumps.push_back({b.at(0), b.at(1), b.at(2), b.at(3), b.at(4)});
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// Single-quoted for the shell.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::optional<Point> point_of(const json& j) {
  if (!j.is_array() || j.size() < 2 || !j[0].is_number() || !j[1].is_number()) return std::nullopt;
  return Point{j[0].get<double>(), j[1].get<double>()};
}

// The true centre of a box: the mean of the warped template samples strictly
// inside it; nothing when the box holds none.
std::optional<Point> true_centre(const std::array<int, 4>& box, const std::vector<Point>& samples, const Warp& w) {
  double sx = 0, sy = 0;
  int n = 0;
  for (const Point& p : samples) {
    if (p.x > box[0] && p.x < box[2] && p.y > box[1] && p.y < box[3]) {
      auto q = w.forward(p);
      if (!q) continue;
      sx += q->x;
      sy += q->y;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return Point{sx / n, sy / n};
}

double distance(const std::optional<Point>& a, const Point& b) {
  if (!a) return kMiss;
  return std::hypot(a->x - b.x, a->y - b.y);
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

std::string figure(double v) {
  char buf[32];
  if (std::isnan(v)) return "-";
  if (std::isinf(v)) return "miss";
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The scene kind of a family: "texture", "smooth" or "lowcontrast" from its
// name's start, else "shapes".
std::string kind_of(const std::string& family) {
  if (family.rfind("texture", 0) == 0) return "texture";
  if (family.rfind("smooth-", 0) == 0) return "smooth";
  if (family.rfind("lowcontrast-", 0) == 0) return "lowcontrast";
  return "shapes";
}

std::string range(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  return figure(v.front()) + "-" + figure(v.back());
}

// The quality's range on the runs that put every box within 3 px and on
// the others, the others rated 0.6 or more, and the smooth-picture stage's
// runs.
void print_quality(const std::vector<std::pair<std::string, const Tally*>>& rows) {
  std::printf("\n-- quality on runs with every box within 3 px (good) and the others (bad) (robust)\n");
  std::printf("%-24s %5s %11s %5s %11s %6s %6s %6s\n", "family", "good", "quality", "bad", "quality", "q>=0.6",
              "gate", "taken");
  for (const auto& [name, t] : rows) {
    const long confident =
        std::count_if(t->bad_qualities.begin(), t->bad_qualities.end(), [](double q) { return q >= 0.6; });
    std::printf("%-24s %5zu %11s %5zu %11s %6ld %6d %6d\n", name.c_str(), t->good_qualities.size(),
                range(t->good_qualities).c_str(), t->bad_qualities.size(), range(t->bad_qualities).c_str(), confident,
                t->gate_opened, t->swapped);
  }
}

// How well the features' confidence separates the boxes within 3 px from
// the rest, per family: the share of boxes with confidence >= 0.5 among the
// boxes within 3 px and among the others, and the confidence's median in
// each group.
void print_confidence(const std::vector<std::pair<std::string, const Tally*>>& rows) {
  std::printf("\n-- confidence against error (robust)\n");
  std::printf("%-24s %7s %10s %8s %7s %10s %8s\n", "family", "<=3px", "conf>=0.5", "median", ">3px", "conf>=0.5",
              "median");
  auto row = [](const std::string& name, const Tally& t) {
    std::vector<double> good, bad;
    for (const auto& [c, e] : t.confidence_error) (e <= 3.0 ? good : bad).push_back(c);
    auto confident = [](const std::vector<double>& v) {
      if (v.empty()) return std::string("-");
      const double k = double(std::count_if(v.begin(), v.end(), [](double c) { return c >= 0.5; }));
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * k / double(v.size()));
      return std::string(buf);
    };
    std::sort(good.begin(), good.end());
    std::sort(bad.begin(), bad.end());
    std::printf("%-24s %7zu %10s %8s %7zu %10s %8s\n", name.c_str(), good.size(), confident(good).c_str(),
                figure(percentile(good, 0.5)).c_str(), bad.size(), confident(bad).c_str(),
                figure(percentile(bad, 0.5)).c_str());
  };
  for (const auto& [name, t] : rows) row(name, *t);
}

void print_table(const char* mode, const std::map<std::string, Tally>& tallies, const std::vector<std::string>& order,
                 bool robust) {
  std::printf("\n== %s mapping\n", mode);
  std::printf("%-24s %5s %6s %8s %8s %7s", "family", "runs", "boxes", "median", "p90", "<=3px");
  if (robust) std::printf(" %8s %8s %7s %8s", "sub-med", "sub-p90", "sub<=3", "quality");
  std::printf(" %6s\n", "failed");
  auto row = [&](const std::string& name, const Tally& t) {
    std::vector<double> e = t.errors, s = t.sub_errors;
    std::sort(e.begin(), e.end());
    std::sort(s.begin(), s.end());
    auto share = [](const std::vector<double>& v) {
      if (v.empty()) return std::string("-");
      size_t k = static_cast<size_t>(std::count_if(v.begin(), v.end(), [](double d) { return d <= 3.0; }));
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.0f%%", 100.0 * static_cast<double>(k) / static_cast<double>(v.size()));
      return std::string(buf);
    };
    std::printf("%-24s %5d %6zu %8s %8s %7s", name.c_str(), t.runs, e.size(), figure(percentile(e, 0.5)).c_str(),
                figure(percentile(e, 0.9)).c_str(), share(e).c_str());
    if (robust) {
      double q = std::numeric_limits<double>::quiet_NaN();
      if (!t.qualities.empty()) {
        q = 0;
        for (double v : t.qualities) q += v;
        q /= static_cast<double>(t.qualities.size());
      }
      std::printf(" %8s %8s %7s %8s", figure(percentile(s, 0.5)).c_str(), figure(percentile(s, 0.9)).c_str(),
                  share(s).c_str(), figure(q).c_str());
    }
    std::printf(" %6d\n", t.failed_runs);
  };
  // Per family, then per scene kind, then all.
  std::map<std::string, Tally> kinds;
  std::vector<std::string> kind_order;
  Tally all;
  std::vector<std::pair<std::string, const Tally*>> rows;
  for (const std::string& f : order) {
    auto it = tallies.find(f);
    if (it == tallies.end()) continue;
    row(f, it->second);
    rows.emplace_back(f, &it->second);
    const std::string kind = kind_of(f);
    if (std::find(kind_order.begin(), kind_order.end(), kind) == kind_order.end()) kind_order.push_back(kind);
    for (Tally* t : {&kinds[kind], &all}) {
      const Tally& from = it->second;
      t->errors.insert(t->errors.end(), from.errors.begin(), from.errors.end());
      t->sub_errors.insert(t->sub_errors.end(), from.sub_errors.begin(), from.sub_errors.end());
      t->qualities.insert(t->qualities.end(), from.qualities.begin(), from.qualities.end());
      t->good_qualities.insert(t->good_qualities.end(), from.good_qualities.begin(), from.good_qualities.end());
      t->bad_qualities.insert(t->bad_qualities.end(), from.bad_qualities.begin(), from.bad_qualities.end());
      t->confidence_error.insert(t->confidence_error.end(), from.confidence_error.begin(),
                                 from.confidence_error.end());
      t->runs += from.runs;
      t->failed_runs += from.failed_runs;
      t->gate_opened += from.gate_opened;
      t->swapped += from.swapped;
    }
  }
  for (const std::string& k : kind_order) {
    row("kind " + k, kinds[k]);
    rows.emplace_back("kind " + k, &kinds[k]);
  }
  row("all", all);
  rows.emplace_back("all", &all);
  if (robust) {
    print_quality(rows);
    print_confidence(rows);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  const Options& o = *parsed;
  std::vector<Pair> pairs;
  try {
    pairs = read_manifest(o.data);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "score_accuracy: %s\n", e.what());
    return 1;
  }
  if (!fs::exists(o.cli)) {
    std::fprintf(stderr, "score_accuracy: korvane-cli not found at %s (give --cli PATH)\n", o.cli.c_str());
    return 1;
  }
  std::error_code ec;
  fs::create_directories(o.work, ec);

  std::ofstream csv;
  if (!o.csv.empty()) {
    csv.open(o.csv);
    csv << "mode,seed,pair,family,scene,variant,box,true_x,true_y,found_x,found_y,error,sub_error,confidence\n";
  }

  std::vector<std::string> order;
  for (const Pair& p : pairs) {
    if (std::find(order.begin(), order.end(), p.family) == order.end()) order.push_back(p.family);
  }

  std::vector<bool> modes;
  if (o.standard) modes.push_back(false);
  if (o.robust) modes.push_back(true);
  int status = 0;
  for (bool robust : modes) {
    const char* mode = robust ? "robust" : "standard";
    std::map<std::string, Tally> tallies;
    // Every run's command first, run --jobs at a time; then scored in order.
    struct Run {
      const Pair* pair;
      long seed;
      fs::path out, log;
      std::string cmd;
      int rc = -1;
    };
    std::vector<Run> runs;
    for (const Pair& p : pairs) {
      if (!o.family.empty() && p.family != o.family) continue;
      for (int k = 0; k < o.seeds; ++k) {
        Run r;
        r.pair = &p;
        r.seed = o.seed + k;
        r.out = o.work / (p.name + "_" + mode + "_" + std::to_string(r.seed) + ".json");
        r.log = o.work / (p.name + "_" + mode + "_" + std::to_string(r.seed) + ".log");
        fs::remove(r.out, ec);
        r.cmd = quoted(o.cli) + " --template " + quoted(p.template_file.string()) + " --test " +
                quoted(p.test_file.string());
        for (const auto& b : p.boxes) {
          r.cmd += " --box " + std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + "," +
                   std::to_string(b[3]);
        }
        r.cmd += " --seed " + std::to_string(r.seed) + " --json " + quoted(r.out.string());
        if (robust) r.cmd += " --robust";
        r.cmd += " >" + quoted(r.log.string()) + " 2>&1";
        runs.push_back(std::move(r));
      }
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int j = 0; j < o.jobs; ++j) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < runs.size(); i = next++) runs[i].rc = std::system(runs[i].cmd.c_str());
      });
    }
    for (std::thread& w : workers) w.join();
    for (const Run& run : runs) {
      {
        const Pair& p = *run.pair;
        const long seed = run.seed;
        const fs::path& out = run.out;
        const fs::path& log = run.log;
        Tally& t = tallies[p.family];
        ++t.runs;
        const int rc = run.rc;

        json report;
        bool ok = rc == 0;
        if (ok) {
          try {
            std::ifstream f(out);
            report = json::parse(f);
          } catch (const std::exception&) {
            ok = false;
          }
        }
        if (!ok) {
          ++t.failed_runs;
          std::fprintf(stderr, "score_accuracy: %s (%s, seed %ld) failed; see %s\n", p.name.c_str(), mode, seed,
                       log.string().c_str());
        }

        std::vector<Point> samples;
        if (ok && report.contains("template") && report["template"].contains("points")) {
          for (const json& q : report["template"]["points"]) {
            if (auto pt = point_of(q)) samples.push_back(*pt);
          }
        }
        std::optional<double> quality;
        if (ok && robust && report.contains("quality") && report["quality"].is_number()) {
          quality = report["quality"].get<double>();
          t.qualities.push_back(*quality);
        }
        if (ok && robust && report.contains("robust") && report["robust"].contains("intensity")) {
          ++t.gate_opened;
          t.swapped += report["robust"]["intensity"].value("chosen", false) ? 1 : 0;
        }
        bool every_box_close = true;
        const json features = ok && report.contains("features") ? report["features"] : json::array();
        for (size_t i = 0; i < p.boxes.size(); ++i) {
          std::optional<Point> truth = ok ? true_centre(p.boxes[i], samples, p.warp) : std::nullopt;
          if (ok && !truth) {
            ++t.empty_boxes;
            continue;
          }
          std::optional<Point> found, found_sub;
          if (ok && i < features.size() && features[i].is_object()) {
            const json& feat = features[i];
            if (feat.contains("centre")) found = point_of(feat["centre"]);
            if (feat.contains("centre_subpixel")) found_sub = point_of(feat["centre_subpixel"]);
          }
          const double err = truth ? distance(found, *truth) : kMiss;
          const double sub = truth ? distance(found_sub ? found_sub : found, *truth) : kMiss;
          std::optional<double> confidence;
          if (robust && ok && i < features.size() && features[i].is_object() && features[i].contains("confidence") &&
              features[i]["confidence"].is_number()) {
            confidence = features[i]["confidence"].get<double>();
            t.confidence_error.emplace_back(*confidence, err);
          }
          t.errors.push_back(err);
          every_box_close = every_box_close && err <= 3.0;
          if (robust) t.sub_errors.push_back(sub);
          if (o.verbose) {
            std::printf("%-8s %-16s box %zu  error %s\n", mode, p.name.c_str(), i, figure(err).c_str());
          }
          if (csv.is_open()) {
            csv << mode << "," << seed << "," << p.name << "," << p.family << "," << p.scene << "," << p.variant
                << "," << i << "," << (truth ? truth->x : NAN) << "," << (truth ? truth->y : NAN) << ","
                << (found ? found->x : NAN) << "," << (found ? found->y : NAN) << "," << err << ","
                << (robust ? sub : NAN) << "," << (confidence ? *confidence : NAN) << "\n";
          }
        }
        if (quality) (every_box_close ? t.good_qualities : t.bad_qualities).push_back(*quality);
        if (!ok) status = 1;
      }
    }
    print_table(mode, tallies, order, robust);
    int empty = 0;
    for (const auto& [name, t] : tallies) empty += t.empty_boxes;
    if (empty > 0) std::printf("(%d boxes held no template sample and were not scored)\n", empty);
  }
  return status;
}
