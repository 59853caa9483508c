/* SPDX-License-Identifier: MIT */
// Small helpers over libxml2's tree: owners, namespace-exact child lookup, text.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/secret_text.h"

namespace wsuh::onvif {

struct XmlDocFree {
  void operator()(xmlDoc *doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

enum class MarkupCheck {
  fits,
  too_large,  // more elements, attributes or bytes outside ASCII than the limits allow
  refused,    // a document type declaration, or tag syntax no well-formed document has
};

// One linear pass over the text that counts what libxml2 would build from it, before any
// of libxml2's own work (some of which grows with the square of a tag's attributes).
MarkupCheck check_markup(std::string_view text, const RequestLimits &limits);

// Parses a whole document as UTF-8, whatever its XML declaration names, so that the bytes
// check_markup counted are the bytes libxml2 reads; without network access, DTD loading
// or entity expansion. nullptr when it is not well-formed XML in UTF-8.
XmlDoc parse_xml(std::string_view text);

// From now on every block libxml2 frees (an envelope's copy, its tree, the texts taken
// from it) is wiped first: those blocks held the passwords of user changes and tokens.
// Call before libxml2's first allocation.
void wipe_xml_memory_when_freed();

// True when the element has this namespace URI and local name.
bool is_element(const xmlNode *node, std::string_view ns, std::string_view name);

// The first element child, or the first one with this namespace and name.
xmlNode *first_element(const xmlNode *parent);
xmlNode *child_element(const xmlNode *parent, std::string_view ns, std::string_view name);
std::vector<xmlNode *> child_elements(const xmlNode *parent, std::string_view ns,
                                      std::string_view name);

// The element's namespace URI ("" for none) and local name.
std::string_view namespace_of(const xmlNode *node);
std::string_view name_of(const xmlNode *node);

// The text content of an element, or of a named child; nullopt when the child is absent.
std::string text_of(const xmlNode *node);
std::optional<std::string> child_text(const xmlNode *parent, std::string_view ns,
                                      std::string_view name);

// The text content of an element that may hold a password, without a copy left behind;
// with XML Schema white space removed at both ends when `collapse` says so.
SecretText secret_text_of(const xmlNode *node, bool collapse = false);

// An attribute in no namespace, or nullopt.
std::optional<std::string> attribute(const xmlNode *node, const char *name);
std::optional<std::string> attribute_ns(const xmlNode *node, const char *name, const char *ns);

// Text with XML Schema white space removed at both ends.
std::string collapse_ends(std::string_view text);

// An xs:boolean that is true ("true" or "1", white space around it); false when absent.
bool is_true(const std::optional<std::string> &value);

}  // namespace wsuh::onvif
