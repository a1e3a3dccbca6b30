/*
 * Checks at compile time that access through a SharedPicture stays const, then at run time that
 * handles share one pixel buffer, compared by address, and that empty input holds no buffer at
 * all.
 */
#include "core/shared_picture.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace korvane {
namespace {

// Nothing reachable from a picture can write its pixels.
static_assert(std::is_same_v<decltype(std::declval<SharedPicture&>().data()), const uint8_t*>);
static_assert(std::is_same_v<decltype(std::declval<SharedPicture&>()[0]), const uint8_t&>);
static_assert(std::is_same_v<decltype(std::declval<SharedPicture&>().pixels()), const GreyImage&>);
static_assert(std::is_same_v<decltype(*std::declval<SharedPicture&>().begin()), const uint8_t&>);
// The implicit conversion yields a const GreyImage&, which cannot bind to a mutable reference.
static_assert(!std::is_convertible_v<SharedPicture&, GreyImage&>);

TEST(SharedPicture, TakesThePixelsOverAndCopiesShareThem) {
  GreyImage image{1, 2, 3, 4, 5, 6};
  // Read before the move, since afterwards image no longer owns this buffer.
  const uint8_t* storage = image.data();
  SharedPicture picture(std::move(image));
  EXPECT_EQ(picture.data(), storage);  // moved, not copied
  EXPECT_EQ(picture, (GreyImage{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(picture.size(), 6u);
  EXPECT_EQ(picture[4], 5);

  SharedPicture copy = picture;
  EXPECT_EQ(copy.data(), storage);
  EXPECT_EQ(picture.owners(), 2);
  // The pixels live on while any handle holds them.
  picture = SharedPicture();
  EXPECT_TRUE(picture.empty());
  EXPECT_EQ(picture.data(), nullptr);
  EXPECT_EQ(copy.data(), storage);
  // Assigning an empty picture released one of the two handles, so the count drops from 2 to 1.
  EXPECT_EQ(copy.owners(), 1);
  EXPECT_EQ(copy.pixels(), (GreyImage{1, 2, 3, 4, 5, 6}));
}

TEST(SharedPicture, EmptyImagesGiveTheEmptyPicture) {
  const SharedPicture none;
  const SharedPicture from_empty{GreyImage{}};
  for (const SharedPicture* p : {&none, &from_empty}) {
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(p->size(), 0u);
    // An empty image is stored as a null pointer; an allocated empty image would count 1 here.
    EXPECT_EQ(p->owners(), 0);
    EXPECT_TRUE(p->pixels().empty());
    // Both iterators come from the same static empty image, so comparing them is valid.
    EXPECT_EQ(p->begin(), p->end());
  }
}

}  // namespace
}  // namespace korvane
