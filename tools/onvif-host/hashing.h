/* SPDX-License-Identifier: MIT */
// The hashes both password proofs use (the UsernameToken's SHA-1 digest, HTTP Digest's MD5
// and SHA-256), and the comparison of secrets.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace wsuh::onvif {

// The raw hash of the parts, one after the other.
std::string hash_bytes(GChecksumType type, std::initializer_list<std::string_view> parts);
// The same as lower-case hexadecimal.
std::string hash_hex(GChecksumType type, std::initializer_list<std::string_view> parts);

// Compares two secrets in time that depends on neither their contents nor their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace wsuh::onvif
