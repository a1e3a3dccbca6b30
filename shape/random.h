// The program's single pseudo-random source: a 15-bit linear congruential
// generator, so that seeded runs repeat exactly on every machine.
#pragma once

#include <cstdint>
#include <functional>

namespace korvane {

class RandomSource {
 public:
  // state = seed.
  void seed(uint32_t seed);
  // The value of the last seed() (1, the starting state, before any), so
  // that a run can start its draws over.
  uint32_t last_seed() const { return seed_; }
  // state = state * 1103515245 + 12345 (mod 2^32); returns (state >> 16) & 0x7FFF.
  int32_t next();
  uint32_t state() const { return state_; }
  // Tests: replace the generator's output by stub() until cleared (nullptr).
  void set_stub(std::function<int32_t()> stub) { stub_ = std::move(stub); }

 private:
  uint32_t state_ = 1;
  uint32_t seed_ = 1;
  std::function<int32_t()> stub_;
};

// The generator the draws below use: the process-wide one, or the one a
// ScopedRandomSource has bound to the calling thread.
RandomSource& random_source();

// Binds a generator of its own to the calling thread for the scope's life:
// random_source() and the draws on this thread use it, every other thread
// keeps what it had. Runs that proceed side by side on threads of their own
// (korvane-cli's batch) each bind one, so each run draws exactly what it
// would draw alone with the same seed. Scopes nest; the previous binding
// comes back at the end.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* saved_;
};

// Seeds the program's source from the clock, in whole seconds; returns the seed.
uint32_t seed_random_from_clock();

// r * (1 / 32767): in [0, 1].
double random_unit();
// a + trunc(random_unit() * (b - a)); one draw.
int32_t random_int(int32_t a, int32_t b);

}  // namespace korvane
