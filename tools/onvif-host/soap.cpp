// SPDX-License-Identifier: MIT
#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {
namespace {

const xmlChar *xml(const char *text) { return reinterpret_cast<const xmlChar *>(text); }

bool understood(const xmlNode *block) { return is_element(block, ns::kWsse, "Security"); }

bool headers_understood(const xmlNode *header) {
  for (xmlNode *block = header->children; block != nullptr; block = block->next) {
    if (block->type != XML_ELEMENT_NODE || understood(block) || !targets_host(block)) continue;
    if (is_true(attribute_ns(block, "mustUnderstand", ns::kEnvelope.data()))) return false;
  }
  return true;
}

struct Declared {
  Ns ns;
  const char *prefix;
  std::string_view uri;
};

constexpr std::array<Declared, 5> kDeclared = {{
    {Ns::env, "env", ns::kEnvelope},
    {Ns::tds, "tds", ns::kDevice},
    {Ns::trt, "trt", ns::kMedia},
    {Ns::tt, "tt", ns::kSchema},
    {Ns::ter, "ter", ns::kError},
}};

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

SoapResponse::SoapResponse() : doc_(xmlNewDoc(xml("1.0"))) {
  xmlNode *envelope = xmlNewDocNode(doc_.get(), nullptr, xml("Envelope"), nullptr);
  xmlDocSetRootElement(doc_.get(), envelope);
  for (const Declared &declared : kDeclared)
    namespaces_[static_cast<std::size_t>(declared.ns)] =
        xmlNewNs(envelope, xml(declared.uri.data()), xml(declared.prefix));
  xmlSetNs(envelope, namespaces_[static_cast<std::size_t>(Ns::env)]);
  body_ = add(envelope, Ns::env, "Body");
}

xmlNode *SoapResponse::add(xmlNode *parent, Ns ns, const char *name, std::string_view text) {
  const std::string content(text);
  return xmlNewTextChild(parent, namespaces_[static_cast<std::size_t>(ns)], xml(name),
                         text.empty() ? nullptr : xml(content.c_str()));
}

void SoapResponse::set_attribute(xmlNode *node, const char *name, std::string_view value) {
  const std::string text(value);
  xmlSetProp(node, xml(name), xml(text.c_str()));
}

void SoapResponse::clear_body() {
  while (body_->children != nullptr) {
    xmlNode *child = body_->children;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
}

std::string SoapResponse::serialize() const {
  xmlChar *text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc_.get(), &text, &size, "UTF-8");
  std::string result(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size));
  xmlFree(text);
  return result;
}

}  // namespace wsuh::onvif
