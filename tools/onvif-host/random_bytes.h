/* SPDX-License-Identifier: MIT */
// The host's keys (the Digest nonces' seal and mask, the replay cache's fingerprints) come
// from the kernel's random source alone: a key drawn any other way could be guessed.
#pragma once

#include <glib.h>

#include <span>
#include <string>

namespace wsuh::onvif {

// Fills `bytes` from getrandom(2), which blocks until the kernel's pool is seeded, however
// many calls that takes (a call may fill less, or be interrupted by a signal). False, with
// errno set, when the source fails.
bool fill_random(std::span<guint8> bytes);

// Whether the source gives bytes, once at start; `why` says what failed. Once it has, it
// fails no more.
bool random_source_answers(std::string &why);

// Fills a key the host draws at start; ends the process should the source fail, which it
// cannot once random_source_answers() said yes.
void draw_key(std::span<guint8> key);

}  // namespace wsuh::onvif
