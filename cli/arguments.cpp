#include "cli/arguments.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <system_error>

namespace korvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from text[i] onward; true when there was one.
bool skip_digits(const std::string& text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i > start;
}

// What a path stands for when outputs are compared.
struct FileIdentity {
  bool exists = false;
  bool regular = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string normalised;  // for a file that does not exist yet

  // Two identities are the same file when their keys are equal: device and
  // inode for files that exist, the normalised path for others.
  std::tuple<bool, dev_t, ino_t, std::string> key() const {
    return exists ? std::tuple<bool, dev_t, ino_t, std::string>{true, device, inode, {}}
                  : std::tuple<bool, dev_t, ino_t, std::string>{false, 0, 0, normalised};
  }
};

namespace fs = std::filesystem;

// The absolute, normalised form of a path that does not exist. A dangling
// symbolic link is followed (a write through it creates its target), up to
// the system's usual limit of links.
std::string normalised_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  for (int links = 0; links < 40; ++links) {
    struct stat link;
    if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) canonical = p.lexically_normal();
  return canonical.string();
}

FileIdentity identity_of(const std::string& path) {
  FileIdentity id;
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.regular = S_ISREG(st.st_mode);
    id.device = st.st_dev;
    id.inode = st.st_ino;
  } else {
    id.normalised = path.empty() ? path : normalised_path(path);
  }
  return id;
}

// An existing file that is not a regular one (a device, a pipe) is not
// destroyed by a write and is left out of the comparison.
bool compared(const FileIdentity& id) { return !id.exists || id.regular; }

}  // namespace

std::optional<uint64_t> read_whole_number(const std::string& text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string whole_number_refusal(const std::string& option, const std::string& text, uint64_t max) {
  return option + ": \"" + text + "\" is not a whole number from 0 to " + std::to_string(max) +
         " (digits only).";
}

bool is_decimal_number(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const bool whole = skip_digits(text, i);
  bool fraction = false;
  // The point or, as the panel's field also takes it, a comma.
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    fraction = skip_digits(text, i);
  }
  if (!whole && !fraction) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!skip_digits(text, i)) return false;
  }
  return i == text.size();
}

std::string decimal_number_refusal(const std::string& option, const std::string& text) {
  return option + ": \"" + text + "\" is not a decimal number; give a sigma greater than 0, such as 1.5.";
}

std::optional<std::string> output_clash(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  // The first input and the first compared output of each file, so that a
  // batch of many pictures is checked in n log n.
  using Key = std::tuple<bool, dev_t, ino_t, std::string>;
  std::map<Key, std::size_t> first_input;
  for (std::size_t k = 0; k < inputs.size(); ++k) first_input.emplace(identity_of(inputs[k].path).key(), k);
  std::map<Key, std::size_t> first_output;
  for (std::size_t j = 0; j < outputs.size(); ++j) {
    const NamedPath& out = outputs[j];
    const FileIdentity id = identity_of(out.path);
    if (!compared(id)) continue;
    const std::string named = out.option + ": \"" + out.path + "\" is the same file as ";
    const Key key = id.key();
    if (const auto in = first_input.find(key); in != first_input.end()) {
      return named + "the " + inputs[in->second].option + " picture \"" + inputs[in->second].path +
             "\"; writing it would destroy the picture. Choose another file.";
    }
    if (const auto earlier = first_output.find(key); earlier != first_output.end()) {
      return named + outputs[earlier->second].option + " \"" + outputs[earlier->second].path +
             "\"; only the last written would be kept. Give each output a file of its own.";
    }
    first_output.emplace(key, j);
  }
  return std::nullopt;
}

}  // namespace korvane
