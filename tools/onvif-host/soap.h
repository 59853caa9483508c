/* SPDX-License-Identifier: MIT */
// SOAP 1.2 envelopes: reading a request (a response is soap_response.h's).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "tools/onvif-host/soap_response.h"
#include "tools/onvif-host/xml.h"

namespace wsuh::onvif {

namespace ns {
inline constexpr std::string_view kEnvelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kSchema = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kError = "http://www.onvif.org/ver10/error";
}  // namespace ns

// What stops a request before its operation is looked at.
enum class EnvelopeProblem {
  none,
  not_xml,           // not well-formed
  too_large,         // more than the host reads before it knows the sender (limits.h)
  version_mismatch,  // no SOAP 1.2 Envelope at the root
  no_operation,      // no Body, or nothing in it
  must_understand,   // a mandatory header block the host does not process
};

struct SoapRequest {
  XmlDoc doc;
  xmlNode *header = nullptr;     // env:Header, or nullptr
  xmlNode *operation = nullptr;  // the first element of env:Body
};

EnvelopeProblem read_envelope(std::string_view text, SoapRequest &request,
                              const RequestLimits &limits = kRequestLimits);

// True when the header block is addressed to this node: no role, or "next" or
// "ultimateReceiver". A block for any other role is not the host's to process.
bool targets_host(const xmlNode *block);

}  // namespace wsuh::onvif
