/* SPDX-License-Identifier: MIT */
// How much of a request the host takes before it knows who sent it. The envelope is parsed
// before the UsernameToken in it can be checked, so these bound what any anonymous client
// can make the host read, store and parse: at most about 2 ms of libxml2's time
// (bench/onvif_host_bench.cpp). They fit every ONVIF request with room to spare: the
// largest, SetAccessPolicy with the sample device's whole policy, is about 10 KiB and 5
// elements; a CreateUsers of 20 users has some 90 elements.
#pragma once

#include <glib.h>

#include <cstddef>

namespace wsuh::onvif {

struct RequestLimits {
  gsize body_bytes;                    // the HTTP request body
  std::size_t elements;                // start tags in the envelope
  std::size_t attributes;              // attributes and namespace declarations, all told
  std::size_t attributes_per_element;  // libxml2 checks each against the others of its tag
};

inline constexpr RequestLimits kRequestLimits{std::size_t{64} * 1024, 1024, 1024, 256};

}  // namespace wsuh::onvif
