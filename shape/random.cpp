/*
 * Produces repeatable pseudo-random draws. random_unit and random_int both take their value from
 * random_source(), which prefers the generator bound to the calling thread and otherwise returns
 * one shared static instance. Seeding from the clock follows the same route, so inside a scope it
 * seeds the bound generator.
 */
#include "shape/random.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace korvane {

void RandomSource::seed(uint32_t seed) {
  state_ = seed;
  seed_ = seed;
}

int32_t RandomSource::next() {
  // A stubbed draw returns before the state moves, so clearing the stub resumes the sequence where
  // it stopped.
  if (stub_) return stub_();
  state_ = state_ * 1103515245u + 12345u;
  return static_cast<int32_t>((state_ >> 16) & 0x7FFFu);
}

namespace {

// The calling thread's own generator while a ScopedRandomSource binds one.
thread_local RandomSource* t_bound = nullptr;

}  // namespace

RandomSource& random_source() {
  if (t_bound) return *t_bound;
  static RandomSource source;
  return source;
}

ScopedRandomSource::ScopedRandomSource(RandomSource& source) : saved_(t_bound) { t_bound = &source; }

// Scopes must end in reverse order on the thread that opened them, or a stale binding comes back.
ScopedRandomSource::~ScopedRandomSource() { t_bound = saved_; }

uint32_t seed_random_from_clock() {
  const uint32_t seed = static_cast<uint32_t>(std::time(nullptr));
  random_source().seed(seed);
  return seed;
}

double random_unit() {
  constexpr double kScale = 1.0 / 32767.0;
  return random_source().next() * kScale;
}

int32_t random_int(int32_t a, int32_t b) {
  // The 64-bit difference cannot overflow, even for the full int32_t range. The end b is reached
  // only by a draw of 32767.
  const double span = static_cast<double>(int64_t(b) - int64_t(a));
  const double value = static_cast<double>(a) + std::trunc(random_unit() * span);
  // Only a stubbed draw outside 0 ... 32767 can leave the 32-bit range.
  if (!(value >= static_cast<double>(std::numeric_limits<int32_t>::min()))) return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

}  // namespace korvane
