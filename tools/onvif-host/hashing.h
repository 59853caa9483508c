/* SPDX-License-Identifier: MIT */
// The hashes both password proofs use (the UsernameToken's SHA-1 digest, HTTP Digest's MD5
// and SHA-256), the comparison of secrets, and the run of a proof through the library.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include <wssecurity_uh.h>

namespace wsuh::onvif {

// The raw hash of the parts, one after the other.
std::string hash_bytes(GChecksumType type, std::initializer_list<std::string_view> parts);
// The same as lower-case hexadecimal.
std::string hash_hex(GChecksumType type, std::initializer_list<std::string_view> parts);

// Compares two secrets in time that depends on neither their contents nor their lengths.
bool same_secret(std::string_view a, std::string_view b);

// wssecurity_uh_validate_password with `proof` for `username`, and its answer. For a name
// nobody has the library never calls the proof; it then runs on a password of the host's
// own, so that the refusal costs what a real user's costs.
gint validate_password_evenly(const wssecurity_uh_password_check &proof, const char *username);

}  // namespace wsuh::onvif
