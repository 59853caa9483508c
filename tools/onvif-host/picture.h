/* SPDX-License-Identifier: MIT */
// The snapshot: a JPEG test picture the host draws itself.
#pragma once

#include <string>

namespace wsuh::onvif {

inline constexpr unsigned kPictureWidth = 640;
inline constexpr unsigned kPictureHeight = 360;

// Colour bars over a grey ramp, encoded as a baseline JPEG.
std::string draw_test_picture(unsigned width = kPictureWidth, unsigned height = kPictureHeight);

}  // namespace wsuh::onvif
