/* SPDX-License-Identifier: MIT */
// What must hold for any request envelope on the ONVIF host's path before it knows the
// sender: the markup count, the envelope, the Security header and its UsernameToken.
// Checked by the onvif_request fuzz target and, on tests/data/onvif_requests/ (the
// envelopes the end-to-end tests send) and tests/data/regressions/onvif_request/, by the
// host's test suite. Answers the empty text when the property holds, else what broke.
#pragma once

#include <string>
#include <string_view>

namespace wsuh::fuzz {

// Writes the users of the end-to-end tests (admin, operator, viewer, with their passwords)
// and a policy into the device tree the library's paths point into, and starts the
// library on it.
void prepare_onvif_request_device();

// - The markup count agrees with libxml2 on every well-formed document without a document
//   type: it passes exactly those within the limits (elements, attributes, bytes outside
//   ASCII), whatever encoding they declare.
// - An envelope read without a problem has its operation.
// - A UsernameToken the host accepts is refused when it comes again.
// - What the host would log of the token's user name, and of the input, is one line of
//   printable UTF-8.
std::string onvif_request(std::string_view input);

}  // namespace wsuh::fuzz
