// A grey picture that several owners hold at once and nobody can change.
//
// The workspace holds each loaded picture in its edge detector, and a
// detection that runs while the window stays live works on a detector of its
// own that needs the same picture. Copying 16 million pixels for that costs
// time and a byte a pixel; sharing them is safe because the pixels are
// immutable: they are taken over from a GreyImage once, when the picture is
// made, and from then on are reachable only through const access (the
// shared pointer holds a const GreyImage, and no member hands out a mutable
// pointer or reference). Whoever holds a copy keeps the pixels alive, so a
// running detection may outlast the document's own handle.
//
// Copying a SharedPicture shares the pixels; giving a new GreyImage to an
// owner replaces its handle, never the pixels others hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/types.h"

namespace korvane {

class SharedPicture {
 public:
  SharedPicture() = default;
  // Takes the pixels over (moved, not copied, from an rvalue); an empty
  // image gives an empty picture.
  SharedPicture(GreyImage pixels)  // NOLINT(google-explicit-constructor): a picture is made from its pixels
      : pixels_(pixels.empty() ? nullptr : std::make_shared<const GreyImage>(std::move(pixels))) {}

  const uint8_t* data() const { return pixels_ ? pixels_->data() : nullptr; }
  std::size_t size() const { return pixels_ ? pixels_->size() : 0; }
  bool empty() const { return size() == 0; }
  const uint8_t& operator[](std::size_t i) const { return (*pixels_)[i]; }
  GreyImage::const_iterator begin() const { return pixels().begin(); }
  GreyImage::const_iterator end() const { return pixels().end(); }

  // The pixels (an empty image when there are none), read-only.
  const GreyImage& pixels() const { return pixels_ ? *pixels_ : empty_image(); }
  operator const GreyImage&() const { return pixels(); }  // NOLINT(google-explicit-constructor)

  // How many handles share these pixels (0 for an empty picture).
  long owners() const { return pixels_.use_count(); }

  void swap(SharedPicture& other) noexcept { pixels_.swap(other.pixels_); }

  friend bool operator==(const SharedPicture& a, const GreyImage& b) { return a.pixels() == b; }
  friend bool operator==(const SharedPicture& a, const SharedPicture& b) { return a.pixels() == b.pixels(); }

 private:
  static const GreyImage& empty_image() {
    static const GreyImage none;
    return none;
  }

  std::shared_ptr<const GreyImage> pixels_;
};

}  // namespace korvane
