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

}  // namespace wsuh::fuzz
