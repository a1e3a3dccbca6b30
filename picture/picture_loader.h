// Picture files of the common formats, read into 8-bit grey pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"

namespace korvane {

// Reads a picture file, recognised by its content whatever its name: PGM
// (magic "P2" or "P5") through load_pgm, which reads every file read_pgm
// reads correctly exactly as read_pgm does, and the headers it misreads and
// 16-bit samples as the format defines them; PNG,
// JPEG, BMP, TIFF, WebP and PPM through Qt's image reader. Grey pictures of
// 8 bits are taken as they are, 16-bit grey is scaled from 0..65535 to
// 0..255 rounding to nearest, and colour goes through Qt's grey conversion
// from 8-bit channels. The pixels are taken as stored: an orientation tag is
// not applied.
//
// On success returns the image and sets width and height. On failure returns
// nothing, leaves width and height alone and, when reason is given, stores a
// sentence the caller can show to the user. Refused besides what load_pgm
// refuses: a file in none of these formats, a picture whose declared size is
// beyond INT32_MAX pixels or whose working memory exceeds
// available_memory() (checked from the header, before decoding), a file
// cut short, and one the decoder fails on (the reason carries its message).
//
// Needs no display and no application object; safe to call from several
// threads at once.
std::optional<GreyImage> load_picture(const std::string& path, int32_t& width, int32_t& height,
                                      std::string* reason = nullptr);

// Loads the image-format plugins that reading and writing pictures use, on
// the calling thread. A program without an application object calls it on
// its main thread before pictures are read or written on other threads: a
// plugin is an object that belongs to the thread that first loaded it, and
// when that is a worker thread, the plugin outlives the thread's own data
// and its destruction at exit corrupts the heap.
void load_picture_plugins();

}  // namespace korvane
