// SPDX-License-Identifier: MIT
#include "tools/sample-policy/xml_reader.h"

#include <utility>
#include <vector>

#include "common/glib_owners.h"

namespace wsuh::sample_policy {
namespace {

// Turns GMarkup's callbacks into namespace-aware visitor calls. walk_xml() hands a Walk to the
// parser as user data; the static callbacks forward to it, and it keeps one scope of declarations
// per open element, from which resolve() splits each tag name into URI and local name. An
// undeclared prefix sets the GError, which stops the parse and becomes walk_xml()'s message.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// The namespaces declared on each open element, innermost last.
class Walk {
 public:
  explicit Walk(XmlVisitor &visitor) : visitor_(visitor) {}

  void start(const gchar *qname, const gchar **names, const gchar **values, GError **error) {
    // Pushed even when the element declares nothing, since end() pops one scope per element.
    auto &declared = scopes_.emplace_back();
    for (std::size_t i = 0; names[i] != nullptr; ++i) {
      const std::string_view name(names[i]);
      if (name == "xmlns") declared.emplace_back("", values[i]);
      if (name.starts_with("xmlns:")) declared.emplace_back(name.substr(6), values[i]);
    }
    std::string_view ns;
    std::string_view local;
    // Resolved after the loop, because an element's own declarations apply to its own name.
    if (resolve(qname, ns, local, error)) visitor_.start({ns, local, names, values});
  }

  void end(const gchar *qname, GError **error) {
    std::string_view ns;
    std::string_view local;
    // Must come before the pop: the end tag may use a prefix that its own element declared.
    if (resolve(qname, ns, local, error)) visitor_.end(ns, local);
    scopes_.pop_back();
  }

  void text(const gchar *text, gsize length) { visitor_.text(std::string_view(text, length)); }

 private:
  bool resolve(std::string_view qname, std::string_view &ns, std::string_view &local,
               GError **error) const {
    const auto colon = qname.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
    local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    // XML binds this prefix without a declaration, so the scopes need not hold it.
    if (prefix == "xml") {
      ns = kXmlNamespace;
      return true;
    }
    // Innermost scope first, so a redeclared prefix hides the outer one; xmlns="" likewise puts
    // unprefixed names back in no namespace.
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope)
      for (const auto &[declared, uri] : *scope)
        if (declared == prefix) {
          // A view into scopes_: it lasts only until the declaring element's scope is popped.
          ns = uri;
          return true;
        }
    ns = "";
    if (prefix.empty()) return true;
    g_set_error(error, G_MARKUP_ERROR, G_MARKUP_ERROR_UNKNOWN_ELEMENT,
                "the prefix of <%.*s> is not declared", static_cast<int>(qname.size()),
                qname.data());
    return false;
  }

  XmlVisitor &visitor_;
  std::vector<std::vector<std::pair<std::string, std::string>>> scopes_;
};

void on_start(GMarkupParseContext *, const gchar *name, const gchar **names, const gchar **values,
              gpointer walk, GError **error) {
  static_cast<Walk *>(walk)->start(name, names, values, error);
}

void on_end(GMarkupParseContext *, const gchar *name, gpointer walk, GError **error) {
  static_cast<Walk *>(walk)->end(name, error);
}

void on_text(GMarkupParseContext *, const gchar *text, gsize length, gpointer walk, GError **) {
  static_cast<Walk *>(walk)->text(text, length);
}

constexpr GMarkupParser kParser = {on_start, on_end, on_text, nullptr, nullptr};

}  // namespace

const gchar *XmlElement::attribute(std::string_view name) const {
  for (std::size_t i = 0; attribute_names[i] != nullptr; ++i)
    if (name == attribute_names[i]) return attribute_values[i];
  return nullptr;
}

bool walk_xml(std::string_view document, XmlVisitor &visitor, std::string &error) {
  Walk walk(visitor);
  GUniquePtr<GMarkupParseContext> context(
      g_markup_parse_context_new(&kParser, G_MARKUP_PREFIX_ERROR_POSITION, &walk, nullptr));
  GUniquePtr<GError> failure;
  // The visitor is called as parsing proceeds, so it may already hold partial results when this
  // fails. The end_parse step catches a document that stops with elements still open.
  if (g_markup_parse_context_parse(context.get(), document.data(),
                                   static_cast<gssize>(document.size()), out(failure)) &&
      g_markup_parse_context_end_parse(context.get(), out(failure)))
    return true;
  error = failure ? failure->message : "not an XML document";
  return false;
}

std::string collapse_space(std::string_view text) {
  std::string collapsed;
  bool space = false;
  for (const char c : text) {
    if (g_ascii_isspace(c)) {
      // Only noted here and written before the next visible character, so "  a \n b " gives "a b"
      // with nothing at either end.
      space = !collapsed.empty();
      continue;
    }
    if (space) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  return collapsed;
}

}  // namespace wsuh::sample_policy
