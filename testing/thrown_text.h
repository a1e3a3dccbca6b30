// For tests: the numerical code reports broken invariants by throwing the
// bare message text. thrown_text runs f and returns the text it threw, or
// an empty string when it threw nothing.
#pragma once

#include <string>

namespace korvane {

template <class F>
std::string thrown_text(F&& f) {
  try {
    f();
  } catch (const char* text) {
    return text;
  }
  return "";
}

}  // namespace korvane
