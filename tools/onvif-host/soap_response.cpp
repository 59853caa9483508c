// SPDX-License-Identifier: MIT
#include "tools/onvif-host/soap_response.h"

namespace wsuh::onvif {
namespace {

// Builds a response as a flat array of elements linked by index, then writes it as text. The
// constructor puts the Body at index 0, add appends an element and links it under its parent, and
// serialize walks the links depth first between a fixed head and tail. The prefixes are looked up
// by the value of Ns, so they must keep the enum's order and match the declarations in kHead.
constexpr std::array<std::string_view, 5> kPrefixes = {"env", "tds", "trt", "tt", "ter"};

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:ter=\"http://www.onvif.org/ver10/error\">";
constexpr std::string_view kTail = "</env:Envelope>\n";

// Most answers fit: one allocation for the text.
constexpr std::size_t kTypicalBytes = 2048;
constexpr std::size_t kTypicalElements = 48;

void append_name(std::string &out, Ns ns, const char *name) {
  out += kPrefixes[static_cast<std::size_t>(ns)];
  out += ':';
  out += name;
}

}  // namespace

void append_escaped_text(std::string &out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // An XML parser turns a bare CR into a line feed; the reference keeps it.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void append_escaped_attribute(std::string &out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      // A parser reads a bare tab or line end in an attribute as a space, so these go out as
      // references.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

SoapResponse::SoapResponse() {
  elements_.reserve(kTypicalElements);
  elements_.push_back(Element{Ns::env, "Body", {}, {}});
}

SoapResponse::Node SoapResponse::add(Node parent, Ns ns, const char *name, std::string_view text) {
  const Node node = elements_.size();
  elements_.push_back(Element{ns, name, std::string(text), {}});
  // Taken only after the push_back, which may move the array and would leave an earlier reference
  // dangling. Nodes are indices for the same reason.
  Element &above = elements_[parent];
  // The first child becomes both first_child and last_child; a second is hung on the first one's
  // next. Appending thus needs no walk along the siblings.
  if (above.last_child == kNone)
    above.first_child = node;
  else
    elements_[above.last_child].next = node;
  above.last_child = node;
  return node;
}

void SoapResponse::set_attribute(Node node, const char *name, std::string_view value) {
  elements_[node].attributes.emplace_back(name, std::string(value));
}

void SoapResponse::clear_body() {
  // Nodes handed out before, other than the Body's, are no longer valid after this. The Body's
  // links are reset too, as they would point past the array's end.
  elements_.resize(1);
  elements_[kBody].first_child = elements_[kBody].last_child = kNone;
}

void SoapResponse::write(std::string &out, Node node) const {
  const Element &element = elements_[node];
  out += '<';
  append_name(out, element.ns, element.name);
  for (const auto &[name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped_attribute(out, value);
    out += '"';
  }
  if (element.text.empty() && element.first_child == kNone) {
    out += "/>";
    return;
  }
  out += '>';
  // The element's own text comes before its children, whatever order they were added in.
  append_escaped_text(out, element.text);
  for (Node child = element.first_child; child != kNone; child = elements_[child].next)
    write(out, child);
  out += "</";
  append_name(out, element.ns, element.name);
  out += '>';
}

std::string SoapResponse::serialize() const {
  std::string out;
  out.reserve(kTypicalBytes);
  out += kHead;
  write(out, kBody);
  out += kTail;
  return out;
}

}  // namespace wsuh::onvif
