/* SPDX-License-Identifier: MIT */
// What must hold for any input, checked by the fuzz targets and, on the inputs kept in
// tests/data/regressions/<target>/, by the normal test suite. Each answers the empty text
// when the property holds, else what broke. The bytes count up to their first NUL, as
// every text the library takes does.
#pragma once

#include <string>
#include <string_view>

namespace wsuh::fuzz {

// A users file parsed into a fresh table holds only sound records, and that table
// serialized and parsed again gives the same users.
std::string users_file_round_trip(std::string_view input);

// Encoding then decoding gives the text back, the encoding is canonical base64, and
// decoding any text agrees with GLib's own decoder.
std::string base64_round_trip(std::string_view input);

// The account and group mapping of any name: 0 or -1, out-parameters written only on
// success, levels only from the three group names. Run under libnss-wrapper.
std::string account_mapping(std::string_view input);

// Any bytes, base64-encoded, uploaded with wssecurity_uh_set_access_policy onto the device
// tree the library's paths point into, which each call first resets to a known policy
// (kTransferPolicy in both policy files, the library initialised on it). The upload
// answers 0 or 14. On 14 nothing changed: the file is byte for byte what it was and every
// operation keeps its level. On 0 the policy in force and the file both hold exactly the
// operations and settings that were known, each operation at a level of 0 to 15, and the
// file is what wssecurity_uh_get_access_policy hands out.
std::string policy_transfer(std::string_view input);

// Any bytes as the two policy files that wssecurity_uh_init reads, on the device tree the
// library's paths point into: the default file, and after the input's first NUL byte the
// current file (absent when there is none). After init the default file is unchanged and
// every level is 0 to 15. Without a default policy the current file's policy is in force
// as loaded and the file is untouched; with one, the policy in force holds exactly the
// default's keys, each with the current file's value where it has the key, else the
// default's (or, for an operation under "NO_ACCESS", no access), and the current file is
// rewritten to that exactly when it differed, else left byte for byte. (A setting's
// trailing carriage return, which a key file keeps only on a last line without its line
// feed, does not survive the rewrite.)
// wssecurity_uh_get_access_policy hands out the file as it then stands.
std::string policy_files_at_init(std::string_view input);

}  // namespace wsuh::fuzz
