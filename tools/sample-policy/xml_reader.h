/* SPDX-License-Identifier: MIT */
// A namespace-aware walk over an XML document with GLib's own parser (GMarkup): enough
// XML for ONVIF's DocBook and WSDL files, which have no DTD and use only the predefined
// entities.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace wsuh::sample_policy {

struct XmlElement {
  std::string_view ns;     // the namespace URI, "" for none
  std::string_view local;  // the name without its prefix
  const gchar **attribute_names;
  const gchar **attribute_values;

  // The value of an attribute without a prefix, or nullptr.
  const gchar *attribute(std::string_view name) const;
};

class XmlVisitor {
 public:
  virtual void start(const XmlElement &element) = 0;
  virtual void end(std::string_view ns, std::string_view local) = 0;
  // Character data, entities resolved; CDATA sections are left out.
  virtual void text(std::string_view text) = 0;

 protected:
  ~XmlVisitor() = default;
};

// false with `error` set (with line and column) when the document is not well-formed or
// uses a prefix it never declared.
bool walk_xml(std::string_view document, XmlVisitor &visitor, std::string &error);

// The text with every run of white space made one space, and none at either end.
std::string collapse_space(std::string_view text);

}  // namespace wsuh::sample_policy
