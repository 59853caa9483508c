#include "tools/onvif-host/xml.h"

#include <libxml/parser.h>

#include <cstring>

namespace wsuh::onvif {
namespace {

std::string_view view(const xmlChar *text) {
  return text == nullptr ? std::string_view() : reinterpret_cast<const char *>(text);
}

struct XmlCharFree {
  void operator()(xmlChar *text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharFree>;

std::optional<std::string> take(xmlChar *text) {
  XmlText owned(text);
  if (owned == nullptr) return std::nullopt;
  return std::string(view(owned.get()));
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

XmlDoc parse_xml(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  XmlDoc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A SOAP message carries no document type declaration, so no entity of its own.
  if (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr)) return nullptr;
  return doc;
}

bool is_element(const xmlNode *node, std::string_view ns, std::string_view name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && namespace_of(node) == ns &&
         name_of(node) == name;
}

xmlNode *first_element(const xmlNode *parent) {
  if (parent == nullptr) return nullptr;
  for (xmlNode *child = parent->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE) return child;
  return nullptr;
}

xmlNode *child_element(const xmlNode *parent, std::string_view ns, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (xmlNode *child = parent->children; child != nullptr; child = child->next)
    if (is_element(child, ns, name)) return child;
  return nullptr;
}

std::vector<xmlNode *> child_elements(const xmlNode *parent, std::string_view ns,
                                      std::string_view name) {
  std::vector<xmlNode *> found;
  if (parent == nullptr) return found;
  for (xmlNode *child = parent->children; child != nullptr; child = child->next)
    if (is_element(child, ns, name)) found.push_back(child);
  return found;
}

std::string_view namespace_of(const xmlNode *node) {
  return node->ns == nullptr ? std::string_view() : view(node->ns->href);
}

std::string_view name_of(const xmlNode *node) { return view(node->name); }

std::string text_of(const xmlNode *node) {
  return take(xmlNodeGetContent(node)).value_or(std::string());
}

std::optional<std::string> child_text(const xmlNode *parent, std::string_view ns,
                                      std::string_view name) {
  const xmlNode *child = child_element(parent, ns, name);
  if (child == nullptr) return std::nullopt;
  return text_of(child);
}

std::optional<std::string> attribute(const xmlNode *node, const char *name) {
  return take(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name)));
}

std::optional<std::string> attribute_ns(const xmlNode *node, const char *name, const char *ns) {
  return take(xmlGetNsProp(node, reinterpret_cast<const xmlChar *>(name),
                           reinterpret_cast<const xmlChar *>(ns)));
}

std::string collapse_ends(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace wsuh::onvif
