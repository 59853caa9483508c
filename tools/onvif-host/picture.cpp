// SPDX-License-Identifier: MIT
#include "tools/onvif-host/picture.h"

#include <jpeglib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace wsuh::onvif {
namespace {

// Draws a test picture in memory and returns it as JPEG bytes. draw_test_picture() asks pixel()
// for each colour, fills one RGB row at a time and hands it to libjpeg, so the uncompressed
// picture is never held whole.
struct Rgb {
  unsigned char r, g, b;
};

// 75 % bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Rgb, 8> kBars = {{{191, 191, 191},
                                       {191, 191, 0},
                                       {0, 191, 191},
                                       {0, 191, 0},
                                       {191, 0, 191},
                                       {191, 0, 0},
                                       {0, 0, 191},
                                       {0, 0, 0}}};

Rgb pixel(unsigned x, unsigned y, unsigned width, unsigned height) {
  // At 640 by 360 the bars fill rows 0 to 239, each 80 pixels wide: x = 79 gives bar 0, x = 80 bar
  // 1, x = 639 bar 7.
  if (y < height * 2 / 3) return kBars[x * kBars.size() / width];
  // Dividing by width - 1 lets the last column reach 255; a width of 1 divides by 1, not 0.
  const auto grey = static_cast<unsigned char>(x * 255 / (width > 1 ? width - 1 : 1));
  return {grey, grey, grey};
}

}  // namespace

std::string draw_test_picture(unsigned width, unsigned height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);

  // Null and 0 make libjpeg allocate the buffer itself, hence the free() below.
  unsigned char *encoded = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &encoded, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);

  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  // jpeg_write_scanlines() advances next_scanline, which ends the loop.
  while (info.next_scanline < height) {
    for (unsigned x = 0; x < width; ++x) {
      const Rgb colour = pixel(x, info.next_scanline, width, height);
      const std::size_t at = std::size_t{x} * 3;
      row[at] = colour.r;
      row[at + 1] = colour.g;
      row[at + 2] = colour.b;
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);

  std::string picture(reinterpret_cast<const char *>(encoded), size);
  free(encoded);
  return picture;
}

}  // namespace wsuh::onvif
