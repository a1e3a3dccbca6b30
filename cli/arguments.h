// Checks of korvane-cli's arguments that run before any work: numbers as the
// panel's fields take them, and output files that would destroy an input or
// one another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// A whole number as a digits-only field holds it: one or more of the digits 0
// to 9 and nothing else (no blank, sign, point or exponent), at most max.
// Returns the value, or nothing when the text is not such a number.
std::optional<uint64_t> read_whole_number(const std::string& text, uint64_t max);

// The refusal of a whole-number option: names the option and the range.
std::string whole_number_refusal(const std::string& option, const std::string& text, uint64_t max);

// Whether the whole text is one decimal number of the form the sigma field
// reads: an optional sign, digits with an optional point or comma (at least one digit
// on either side of it), and an optional exponent with digits. No blank and
// nothing after the number.
bool is_decimal_number(const std::string& text);

// The refusal of a sigma option that is not a decimal number.
std::string decimal_number_refusal(const std::string& option, const std::string& text);

// A file the run reads or writes, with the option that names it.
struct NamedPath {
  std::string option;  // "--template", "--json", ...
  std::string path;
};

// The first output that is the same file as an input or as an earlier
// output, as a refusal message; nothing when every output has a file of its
// own. Files that exist are compared by device and inode (so a symbolic or
// hard link to an input is caught), others by their normalised absolute
// path. An existing file that is not a regular file (a device such as
// /dev/null, a pipe) destroys nothing when written and is not compared.
std::optional<std::string> output_clash(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace korvane
