/*
 * Tests the generator's exact sequence, the scaling of draws to units and integers, and the
 * binding of generators to threads. Most tests act on the process-wide source, so the fixture
 * restores it after each one. Stubs supply chosen draws where a rounding boundary matters, and
 * real seeds serve where the state itself is checked.
 */
#include "shape/random.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Leaves the program's source unstubbed and reseeded after each test.
class RandomTest : public testing::Test {
 protected:
  // The stub in UnitAndIntegerDraws refers to a loop variable that is gone by now, so it must be
  // cleared before anything draws again.
  void TearDown() override {
    random_source().set_stub(nullptr);
    random_source().seed(1);
  }
};

TEST_F(RandomTest, SeedOneGivesTheGeneratorsSequence) {
  // First step by hand: 1 * 1103515245 + 12345 = 1103527590, and shifted right by 16 bits that is
  // 16838.
  random_source().seed(1);
  // state = state * 1103515245 + 12345 (mod 2^32), output bits 16 ... 30.
  for (int32_t expected : {16838, 5758, 10113, 17515, 31051}) EXPECT_EQ(random_source().next(), expected);
}

TEST_F(RandomTest, SeedSetsTheStateAndTheStateWraps) {
  random_source().seed(0xFFFFFFFFu);
  EXPECT_EQ(random_source().state(), 0xFFFFFFFFu);
  // Unsigned arithmetic wraps just as the generator does: the seed acts as -1, which gives
  // 3191464396.
  const uint32_t expected_state = 0xFFFFFFFFu * 1103515245u + 12345u;
  EXPECT_EQ(random_source().next(), int32_t((expected_state >> 16) & 0x7FFF));
  EXPECT_EQ(random_source().state(), expected_state);
}

TEST_F(RandomTest, SeedFromClockUsesWholeSeconds) {
  // Clock readings on both sides bracket the seed, so a second that turns over during the test
  // does no harm.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t seed = seed_random_from_clock();
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_GE(seed, before);
  EXPECT_LE(seed, after);
  EXPECT_EQ(random_source().state(), seed);
}

TEST_F(RandomTest, UnitAndIntegerDraws) {
  struct Case {
    int32_t r;
    double unit;
    int32_t int_0_4;
  };
  // 8191 and 8192 straddle a step: times 4 / 32767 they give just under and just over 1, which
  // truncate to 0 and 1.
  for (const Case& c : {Case{0, 0.0, 0}, Case{32767, 1.0, 4}, Case{16384, 16384.0 * (1.0 / 32767.0), 2},
                        Case{8191, 8191.0 * (1.0 / 32767.0), 0}, Case{8192, 8192.0 * (1.0 / 32767.0), 1}}) {
    SCOPED_TRACE(c.r);
    random_source().set_stub([&] { return c.r; });
    EXPECT_EQ(random_unit(), c.unit);
    EXPECT_EQ(random_int(0, 4), c.int_0_4);
    EXPECT_EQ(random_int(10, 14), 10 + c.int_0_4);
  }
}

TEST_F(RandomTest, StubReplacesDrawsWithoutAdvancingTheState) {
  random_source().seed(5);
  random_source().set_stub([] { return 7; });
  EXPECT_EQ(random_source().next(), 7);
  EXPECT_EQ(random_source().state(), 5u);
  random_source().set_stub(nullptr);
  random_source().next();
  EXPECT_NE(random_source().state(), 5u);
}

// A bound generator serves only its own thread and its own scope: two threads
// seeded alike draw the same sequence, the process-wide generator is left
// where it was, and a nested binding gives the outer one back.
TEST_F(RandomTest, ABoundGeneratorServesOnlyItsThreadAndScope) {
  random_source().seed(1);
  auto draws = [](uint32_t seed) {
    // Declared before the scope, so it is destroyed after the binding to it has been undone.
    RandomSource own;
    own.seed(seed);
    ScopedRandomSource bound(own);
    std::vector<int32_t> out;
    for (int k = 0; k < 5; ++k) out.push_back(random_int(0, 1000));
    return out;
  };
  std::vector<int32_t> a, b;
  std::thread first([&] { a = draws(42); });
  std::thread second([&] { b = draws(42); });
  first.join();
  second.join();
  EXPECT_EQ(a, b);
  // The same draws made alone on the main thread must match those made side by side.
  EXPECT_EQ(draws(42), a);
  // Still the seed, so none of the fifteen draws reached the process-wide source.
  EXPECT_EQ(random_source().state(), 1u);

  RandomSource outer, inner;
  outer.seed(3);
  inner.seed(4);
  {
    ScopedRandomSource bind_outer(outer);
    {
      ScopedRandomSource bind_inner(inner);
      EXPECT_EQ(&random_source(), &inner);
    }
    EXPECT_EQ(&random_source(), &outer);
  }
  EXPECT_NE(&random_source(), &outer);
  EXPECT_EQ(random_source().state(), 1u);
}

}  // namespace
}  // namespace korvane
