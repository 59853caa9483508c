// SPDX-License-Identifier: MIT
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

bool understood(const xmlNode *block) { return is_element(block, ns::kWsse, "Security"); }

bool headers_understood(const xmlNode *header) {
  for (xmlNode *block = header->children; block != nullptr; block = block->next) {
    if (block->type != XML_ELEMENT_NODE || understood(block) || !targets_host(block)) continue;
    if (is_true(attribute_ns(block, "mustUnderstand", ns::kEnvelope.data()))) return false;
  }
  return true;
}

}  // namespace

bool targets_host(const xmlNode *block) {
  const auto role = attribute_ns(block, "role", ns::kEnvelope.data());
  if (!role) return true;
  const std::string text = collapse_ends(*role);
  return text == "http://www.w3.org/2003/05/soap-envelope/role/next" ||
         text == "http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver";
}

EnvelopeProblem read_envelope(std::string_view text, SoapRequest &request,
                              const RequestLimits &limits) {
  request = SoapRequest{};
  if (text.size() > limits.body_bytes) return EnvelopeProblem::too_large;
  switch (check_markup(text, limits)) {
    case MarkupCheck::fits:
      break;
    case MarkupCheck::too_large:
      return EnvelopeProblem::too_large;
    case MarkupCheck::refused:
      return EnvelopeProblem::not_xml;
  }
  request.doc = parse_xml(text);
  if (request.doc == nullptr) return EnvelopeProblem::not_xml;
  const xmlNode *envelope = xmlDocGetRootElement(request.doc.get());
  if (!is_element(envelope, ns::kEnvelope, "Envelope")) return EnvelopeProblem::version_mismatch;

  request.header = child_element(envelope, ns::kEnvelope, "Header");
  if (request.header != nullptr && !headers_understood(request.header))
    return EnvelopeProblem::must_understand;
  request.operation = first_element(child_element(envelope, ns::kEnvelope, "Body"));
  return request.operation == nullptr ? EnvelopeProblem::no_operation : EnvelopeProblem::none;
}

}  // namespace wsuh::onvif
