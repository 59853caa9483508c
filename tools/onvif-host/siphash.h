/* SPDX-License-Identifier: MIT */
// SipHash-2-4 (Aumasson and Bernstein): a 64-bit keyed hash, fast on short inputs, whose
// outputs no one without the key can steer. The replay cache keeps nonces as such
// fingerprints, so that a client can neither pick nonces that collide in its tables nor
// learn from the cache which nonces others sent.
#pragma once

#include <glib.h>

#include <array>
#include <string_view>

namespace wsuh::onvif {

using SipKey = std::array<guint8, 16>;

guint64 siphash24(const SipKey &key, std::string_view data);

}  // namespace wsuh::onvif
