/* SPDX-License-Identifier: MIT */
// A SOAP 1.2 response envelope, built element by element and written as libxml2 writes a
// document in UTF-8: the same declaration, prefixes, escapes and empty-element tags, so
// that a client sees what it saw when the host built its answers with libxml2's tree. The
// elements live in one array of the response's own: an answer costs a few allocations
// rather than one per node, name and text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsuh::onvif {

// The namespaces a response declares on its Envelope, by prefix.
enum class Ns { env, tds, trt, tt, ter };

class SoapResponse {
 public:
  // An element of this response.
  using Node = std::size_t;

  SoapResponse();
  SoapResponse(const SoapResponse &) = delete;
  SoapResponse &operator=(const SoapResponse &) = delete;

  // env:Body, empty until elements are added.
  Node body() const { return kBody; }
  // A new last child of `parent`; `text` (none when empty) is escaped when written. `name`
  // is a literal: the response keeps the pointer.
  Node add(Node parent, Ns ns, const char *name, std::string_view text = {});
  // An attribute, in the order set; `name` ("token", "xml:lang") is a literal too.
  void set_attribute(Node node, const char *name, std::string_view value);
  // Drops whatever the body holds (a handler's partial answer before a fault).
  void clear_body();
  std::string serialize() const;

 private:
  static constexpr Node kBody = 0;
  static constexpr Node kNone = static_cast<Node>(-1);

  struct Element {
    Ns ns;
    const char *name;
    std::string text;
    std::vector<std::pair<const char *, std::string>> attributes;
    Node first_child = kNone, last_child = kNone, next = kNone;
  };

  void write(std::string &out, Node node) const;

  std::vector<Element> elements_;
};

// Text as libxml2 writes it in an element (& < > and CR as references) and in an
// attribute's value (the quote, tab and line ends too); every other byte as it is.
void append_escaped_text(std::string &out, std::string_view text);
void append_escaped_attribute(std::string &out, std::string_view value);

}  // namespace wsuh::onvif
