/* SPDX-License-Identifier: MIT */
// A request body where libsoup keeps it: in the chunks it read and in the copy it made of
// them all.
#pragma once

#include <libsoup/soup.h>

namespace wsuh::onvif {

// Zeroes every byte of the body, in its chunks and its copy; the body keeps its length.
// A body may hold a password.
void wipe_body(SoupMessageBody *body);

}  // namespace wsuh::onvif
