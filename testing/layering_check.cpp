// Checks the layering of the source folders from their #include lines:
// a folder includes only itself and the folders below it, the test-support
// library (testing/) is included only by tests (name_test.cpp), benchmarks,
// fuzz targets and the generators, and only app/qt/ and the picture loader
// (picture/, which decodes files through Qt's image readers) include Qt,
// and only refine/ includes OpenCV.
//
//   layering_check SOURCE-ROOT
//
// Prints one line per violation, "file:line: includes "x": reason", and
// exits 1 when there is any.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What each folder may include besides itself. Includes of a folder that
// is not listed here (generated or outside files) are not checked.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::set<std::string> libraries = {"core", "edge", "geometry", "shape", "features", "refine"};
  static const std::map<std::string, std::set<std::string>> table = [] {
    std::map<std::string, std::set<std::string>> t;
    t["core"] = {};
    t["edge"] = {"core"};
    t["geometry"] = {"core"};
    t["shape"] = {"core", "geometry"};
    t["features"] = {"core"};
    t["refine"] = {"core", "geometry"};
    t["picture"] = {"core"};
    t["app"] = libraries;
    t["app"].insert("picture");
    t["app/qt"] = t["app"];
    t["app/qt"].insert("app");
    t["cli"] = t["app/qt"];
    t["testing"] = {"core"};
    t["samples"] = libraries;
    t["samples"].insert("testing");
    t["fuzz"] = t["samples"];
    t["fuzz"].insert("picture");
    t["bench"] = t["samples"];
    t["bench"].insert({"app", "samples"});
    return t;
  }();
  return table;
}

// The folder a source path belongs to: its first component, or app/qt.
std::string folder_of(const std::string& path) {
  if (path.rfind("app/qt/", 0) == 0) return "app/qt";
  const size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string list(const std::set<std::string>& folders) {
  std::string s;
  for (const std::string& f : folders) s += (s.empty() ? "" : ", ") + f;
  return s.empty() ? "nothing" : s;
}

bool is_test(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.size() > 9 && name.compare(name.size() - 9, 9, "_test.cpp") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layering_check SOURCE-ROOT\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
  const std::regex qt(R"(^\s*#\s*include\s*<(Q[A-Za-z]|Qt))");
  const std::regex opencv(R"(^\s*#\s*include\s*<opencv2/)");

  int files = 0, violations = 0;
  for (const auto& [folder, may] : allowed()) {
    if (folder == "app/qt") continue;  // scanned with app/, by its own rule
    if (!fs::is_directory(root / folder)) {
      std::printf("%s: the folder is missing\n", folder.c_str());
      ++violations;
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const fs::path& file = entry.path();
      if (!entry.is_regular_file() || (file.extension() != ".h" && file.extension() != ".cpp")) continue;
      const std::string path = fs::relative(file, root).generic_string();
      const std::string own = folder_of(path);
      std::set<std::string> ok = allowed().at(own);
      ok.insert(own);
      if (is_test(file)) ok.insert("testing");
      ++files;

      std::ifstream in(file);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        std::string included, reason;
        if (std::regex_search(line, m, qt)) {
          included = line.substr(line.find('<'));
          if (own != "app/qt" && own != "picture") reason = "only app/qt and picture include Qt";
        } else if (std::regex_search(line, m, opencv)) {
          included = line.substr(line.find('<'));
          if (own != "refine") reason = "only refine includes OpenCV";
        } else if (std::regex_search(line, m, quoted)) {
          included = '"' + m[1].str() + '"';
          const std::string target = folder_of(m[1].str());
          if (allowed().count(target) && !ok.count(target)) {
            reason = own + (is_test(file) ? " tests" : "") + " may include only " + list(ok);
          }
        }
        if (!reason.empty()) {
          std::printf("%s:%d: includes %s: %s\n", path.c_str(), number, included.c_str(), reason.c_str());
          ++violations;
        }
      }
    }
  }
  if (violations) {
    std::printf("layering: %d violation%s\n", violations, violations == 1 ? "" : "s");
    return 1;
  }
  std::printf("layering: %d files keep the layers\n", files);
  return 0;
}
