// SPDX-License-Identifier: MIT
#include "tools/onvif-host/xml.h"

#include <glib.h>
#include <libxml/parser.h>
#include <malloc.h>

#include <cstdlib>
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

// The text without XML Schema white space at either end: a view, so that a password is
// never copied for it.
std::string_view trim_xml_space(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

// Counts of a start tag: `at` is just past its "<"; on success `at` ends past its ">".
// Quotes open only an attribute value (right after "=") and hold no "<", as in XML, so the
// count cannot be thrown off by quotes that libxml2 would read otherwise.
MarkupCheck scan_start_tag(std::string_view text, std::size_t &at, std::size_t &attributes,
                           const RequestLimits &limits) {
  std::size_t in_tag = 0;
  bool after_equals = false;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '>') {
      ++at;
      return after_equals ? MarkupCheck::refused : MarkupCheck::fits;
    }
    if (c == '<') return MarkupCheck::refused;
    if (c == '"' || c == '\'') {
      if (!after_equals) return MarkupCheck::refused;
      const std::size_t close = text.find(c, at + 1);
      if (close == std::string_view::npos ||
          text.substr(at + 1, close - at - 1).find('<') != std::string_view::npos)
        return MarkupCheck::refused;
      at = close + 1;
      after_equals = false;
      continue;
    }
    if (c == '=') {
      if (after_equals) return MarkupCheck::refused;
      after_equals = true;
      if (++in_tag > limits.attributes_per_element || ++attributes > limits.attributes)
        return MarkupCheck::too_large;
    } else if (after_equals && !is_xml_space(c)) {
      return MarkupCheck::refused;  // an unquoted value
    }
    ++at;
  }
  return MarkupCheck::refused;
}

// Moves `at` past the end marker of a comment, CDATA section or processing instruction.
bool skip_past(std::string_view text, std::size_t &at, std::string_view end) {
  const std::size_t found = text.find(end, at);
  if (found == std::string_view::npos) return false;
  at = found + end.size();
  return true;
}

}  // namespace

MarkupCheck check_markup(std::string_view text, const RequestLimits &limits) {
  // No XML document holds a NUL; libxml2 would read up to one and take the rest unseen.
  if (text.find('\0') != std::string_view::npos) return MarkupCheck::refused;
  std::size_t non_ascii = 0;
  for (const char c : text) non_ascii += static_cast<unsigned char>(c) >> 7;
  if (non_ascii > limits.non_ascii_bytes) return MarkupCheck::too_large;
  std::size_t elements = 0, attributes = 0;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    bool closed = true;
    if (rest.starts_with("<!--")) {
      at += 4;
      closed = skip_past(text, at, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      at += 9;
      closed = skip_past(text, at, "]]>");
    } else if (rest.starts_with("<?")) {
      at += 2;
      closed = skip_past(text, at, "?>");
    } else if (rest.starts_with("<!")) {
      return MarkupCheck::refused;  // a SOAP message carries no document type declaration
    } else if (rest.starts_with("</")) {
      at += 2;
      closed = skip_past(text, at, ">");
    } else {
      if (++elements > limits.elements) return MarkupCheck::too_large;
      ++at;
      const MarkupCheck tag = scan_start_tag(text, at, attributes, limits);
      if (tag != MarkupCheck::fits) return tag;
    }
    if (!closed) return MarkupCheck::refused;
  }
  return MarkupCheck::fits;
}

namespace {

// A dictionary that has taken this many names (a client chooses them) goes with its
// context: what the host keeps between requests stays bounded.
constexpr int kMostNamesKept = 4096;

// This thread's parser context, used for one document after another: its tables and its
// dictionary of names stay, so that a document costs no context of its own. The
// dictionary also keeps short texts, so a context that read a document that may hold a
// password (a token's or a user change's Password element) goes with that document,
// whose free wipes it.
class ThreadParser {
 public:
  ~ThreadParser() { drop(); }
  xmlParserCtxtPtr get() {
    if (context_ == nullptr) context_ = xmlNewParserCtxt();
    return context_;
  }
  void drop() {
    if (context_ != nullptr) xmlFreeParserCtxt(context_);
    context_ = nullptr;
  }

 private:
  xmlParserCtxtPtr context_ = nullptr;
};

thread_local ThreadParser thread_parser;

}  // namespace

XmlDoc parse_xml(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  // UTF-8 checked here rather than by a UTF-8 decoder in front of the parser, which copies
  // the text once more: in a text that is UTF-8 libxml2 detects no other encoding (those
  // it detects start with bytes UTF-8 does not have, or hold NULs), and it ignores what
  // the declaration names.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return nullptr;
  xmlParserCtxtPtr context = thread_parser.get();
  if (context == nullptr) return nullptr;
  XmlDoc doc(xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                   XML_PARSE_IGNORE_ENC));
  if (text.find("Password") != std::string_view::npos || xmlDictSize(context->dict) > kMostNamesKept)
    thread_parser.drop();
  // A SOAP message carries no document type declaration, so no entity of its own.
  if (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr)) return nullptr;
  return doc;
}

namespace {

void wiping_free(void *block) {
  if (block == nullptr) return;
  explicit_bzero(block, malloc_usable_size(block));
  std::free(block);
}

// A block that grows moves through a copy of the host's own, so that the old one is wiped.
void *wiping_realloc(void *block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t used = malloc_usable_size(block);
  if (size <= used) return block;
  void *grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, used);
  wiping_free(block);
  return grown;
}

void *plain_malloc(std::size_t size) { return std::malloc(size); }
char *plain_strdup(const char *text) { return strdup(text); }

}  // namespace

void wipe_xml_memory_when_freed() {
  xmlMemSetup(wiping_free, plain_malloc, wiping_realloc, plain_strdup);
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

SecretText secret_text_of(const xmlNode *node, bool collapse) {
  xmlChar *content = xmlNodeGetContent(node);
  if (content == nullptr) return SecretText();
  const std::string_view text = view(content);
  SecretText secret(collapse ? trim_xml_space(text) : text);
  explicit_bzero(content, std::strlen(reinterpret_cast<char *>(content)));
  xmlFree(content);
  return secret;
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

std::string collapse_ends(std::string_view text) { return std::string(trim_xml_space(text)); }

bool is_true(const std::optional<std::string> &value) {
  if (!value) return false;
  const std::string text = collapse_ends(*value);
  return text == "1" || text == "true";
}

}  // namespace wsuh::onvif
