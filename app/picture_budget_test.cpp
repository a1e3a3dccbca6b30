/*
 * Checks each budget at its boundary, where exactly enough bytes must pass and one byte less must
 * give the full message. Needs are built from the same per-pixel constants as the code, but the
 * expected sentences hold literal figures, so changing a constant means updating the text too.
 */
#include "app/picture_budget.h"

#include <gtest/gtest.h>

#include "core/image_io.h"

namespace korvane {
namespace {

TEST(PictureBudgetTest, LoadCountsTheOtherPicturesDetectionStillToCome) {
  const int64_t one = 1000 * 1000 * kLoadAndDetectBytesPerPixel;  // a 1000 x 1000 picture alone
  const HeldPicture none;
  // Also 1,000,000 pixels, but in another shape, so the message shows which picture's size went
  // where.
  const HeldPicture loaded{2000, 500, false};
  const HeldPicture detected{2000, 500, true};
  EXPECT_FALSE(load_memory_shortage(1000, 1000, none, "test", one));
  // 12,999,999 bytes reads as 12.9 MB: amounts are cut to one decimal, not rounded.
  EXPECT_EQ(load_memory_shortage(1000, 1000, none, "test", one - 1),
            "The picture is 1000 x 1000 pixels and needs about 13.0 MB to load and edge-detect; 12.9 MB is "
            "available.");
  // A detected picture already holds its memory; one still to be detected
  // needs its detection beside the new picture.
  EXPECT_FALSE(load_memory_shortage(1000, 1000, detected, "test", one));
  // 13,000,000 bytes for the new picture plus 12,000,000 for the other's detection, 25,000,000 in
  // all.
  const int64_t pair = one + 1000 * 1000 * kDetectBytesPerPixel;
  EXPECT_FALSE(load_memory_shortage(1000, 1000, loaded, "test", pair));
  EXPECT_EQ(load_memory_shortage(1000, 1000, loaded, "template", pair - 1),
            "The picture is 1000 x 1000 pixels and needs about 25.0 MB to load and edge-detect beside the 2000 x 500 "
            "template picture; 24.9 MB is available.");
}

TEST(PictureBudgetTest, DetectionAndRobustMappingGrowWithThePixels) {
  EXPECT_FALSE(detection_memory_shortage(100, 100, 100 * 100 * kDetectBytesPerPixel));
  EXPECT_EQ(detection_memory_shortage(10000, 10000, 1'000'000'000),
            "The picture is 10000 x 10000 pixels and needs about 1.2 GB to edge-detect; 1.0 GB is available.");
  const HeldPicture templ{4096, 4096, true}, test{2048, 2048, true};
  // 20,971,520 pixels at 4 bytes is 83,886,080, so one byte less still prints as 83.8 MB on both
  // sides.
  const int64_t robust = (4096 * 4096 + 2048 * 2048) * kRobustBytesPerPixel;
  EXPECT_FALSE(robust_memory_shortage(templ, test, robust));
  EXPECT_EQ(robust_memory_shortage(templ, test, robust - 1),
            "Robust Mapping of the 4096 x 4096 template and 2048 x 2048 test pictures needs about 83.8 MB of memory; "
            "83.8 MB is available. Untick Robust Mapping or use smaller pictures.");
}

}  // namespace
}  // namespace korvane
