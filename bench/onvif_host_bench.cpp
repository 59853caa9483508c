// SPDX-License-Identifier: MIT
// What the ONVIF host reads of a request before it knows who sent it: the envelope, up to
// the limits of tools/onvif-host/limits.h, in the shapes that cost libxml2 most, against
// the largest honest request (SetAccessPolicy with the sample device's whole policy). The
// host serves one request at a time: the slowest of these is how long one anonymous
// request can hold up every other client.
//
// For a comparison, the envelope that kept the host busy before it had limits (1 MiB,
// 95,000 attributes on one element) goes to libxml2 as the host used to hand it over, and
// so do the envelopes in another encoding that the markup count could not see into, as
// libxml2 read them when it followed their declaration.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <libxml/parser.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/soap.h"

namespace {

using wsuh::onvif::EnvelopeProblem;
using wsuh::onvif::kRequestLimits;

constexpr char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";

std::string envelope(const std::string &body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// n attributes with names of their own.
std::string attributes(std::size_t n, const char *name = "a", const char *value = "") {
  std::string text;
  for (std::size_t i = 0; i < n; ++i)
    text += std::string(" ") + name + std::to_string(i) + "=\"" + value + "\"";
  return text;
}

std::string sample_policy() {
  std::ifstream in(WSUH_SAMPLE_POLICY, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string set_access_policy(const std::string &policy) {
  gchar *data = g_base64_encode(reinterpret_cast<const guchar *>(policy.data()), policy.size());
  const std::string text = envelope(std::string("<SetAccessPolicy xmlns=\"") + kDevice +
                                    "\"><PolicyFile><Data xmlns=\"http://www.onvif.org/ver10/"
                                    "schema\">" +
                                    data + "</Data></PolicyFile></SetAccessPolicy>");
  g_free(data);
  return text;
}

// Every element with as many attributes as one may have, as many as all may have.
std::string crowded_tags() {
  const std::size_t per = kRequestLimits.attributes_per_element;
  std::string body;
  for (std::size_t i = 0; i + 1 < kRequestLimits.attributes / per; ++i)
    body += "<e" + attributes(per, ("a" + std::to_string(i) + "_").c_str()) + "/>";
  return envelope(std::string("<GetUsers xmlns=\"") + kDevice + "\">" + body + "</GetUsers>");
}

// Namespace declarations nested as deep as the attribute limits allow, then every element
// left in the first prefix declared, which libxml2 finds last.
std::string namespace_stack() {
  const std::size_t per = kRequestLimits.attributes_per_element;
  const std::size_t levels = kRequestLimits.attributes / per - 1;
  std::string open, close;
  for (std::size_t level = 0; level < levels; ++level) {
    std::string declarations;
    for (std::size_t i = 0; i < per; ++i)
      declarations += " xmlns:p" + std::to_string(level * per + i) + "=\"urn:n" +
                      std::to_string(level * per + i) + "\"";
    open += "<x" + declarations + ">";
    close = "</x>" + close;
  }
  std::string elements;
  for (std::size_t i = levels + 8; i < kRequestLimits.elements; ++i) elements += "<p0:e/>";
  return envelope(std::string("<GetUsers xmlns=\"") + kDevice + "\">" + open + elements + close +
                  "</GetUsers>");
}

// As many elements as allowed, nested as deep as libxml2 takes them.
std::string deep_elements() {
  std::string body;
  std::size_t left = kRequestLimits.elements - 8;
  while (left > 0) {
    const std::size_t depth = std::min<std::size_t>(left, 200);
    for (std::size_t i = 0; i < depth; ++i) body += "<e>";
    for (std::size_t i = 0; i < depth; ++i) body += "</e>";
    left -= depth;
  }
  return envelope(std::string("<GetUsers xmlns=\"") + kDevice + "\">" + body + "</GetUsers>");
}

// The whole cap in character references.
std::string references() {
  std::string body;
  while (body.size() + 200 < kRequestLimits.body_bytes) body += "&#x41;&amp;";
  return envelope(std::string("<GetUsers xmlns=\"") + kDevice + "\">" + body + "</GetUsers>");
}

std::string attack_before_limits() {
  std::string attributes;
  for (int i = 0; i < 95000; ++i) {
    char name[16];
    g_snprintf(name, sizeof name, "x%05x", i);
    attributes += std::string(" ") + name + "=\"v\"";
  }
  return envelope(std::string("<GetSystemDateAndTime xmlns=\"") + kDevice + "\"" + attributes +
                  "/>");
}

// 7,382 attributes on one element (the limit is 256), in EBCDIC: the markup count sees no
// "<" in it at all, but its letters are bytes outside ASCII.
std::string ebcdic_attributes() {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"IBM037\"?>" +
      envelope(std::string("<GetSystemDateAndTime xmlns=\"") + kDevice + "\"" + attributes(7382) + "/>");
  gsize written = 0;
  gchar *converted = g_convert(text.data(), static_cast<gssize>(text.size()), "IBM037", "UTF-8",
                               nullptr, &written, nullptr);
  std::string result(converted != nullptr ? converted : "", written);
  g_free(converted);
  return result;
}

// 5,000 elements (the limit is 1,024) in UTF-7, where "<" may be written "+ADw-": ASCII
// all through, within the body cap.
std::string utf7_elements() {
  std::string elements;
  for (int i = 0; i < 5000; ++i) elements += "<e/>";
  std::string body = envelope(std::string("<GetSystemDateAndTime xmlns=\"") + kDevice + "\">" +
                              elements + "</GetSystemDateAndTime>");
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>";
  for (char c : body) text += c == '<' ? "+ADw-" : c == '>' ? "+AD4-" : std::string(1, c);
  return text;
}

void read(benchmark::State &state, const std::string &text, EnvelopeProblem expected) {
  for (auto _ : state) {
    wsuh::onvif::SoapRequest request;
    const EnvelopeProblem problem = wsuh::onvif::read_envelope(text, request);
    if (problem != expected) state.SkipWithError("an unexpected outcome");
    benchmark::DoNotOptimize(request.operation);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Envelope_SetAccessPolicyOfTheSampleDevice(benchmark::State &state) {
  read(state, set_access_policy(sample_policy()), EnvelopeProblem::none);
}
void BM_Envelope_SetAccessPolicyAtTheCap(benchmark::State &state) {
  std::string policy = sample_policy();
  while (policy.size() * 4 / 3 + 400 < kRequestLimits.body_bytes) policy += "\n# room\n";
  policy.resize((kRequestLimits.body_bytes - 400) * 3 / 4);
  read(state, set_access_policy(policy), EnvelopeProblem::none);
}
void BM_Envelope_CrowdedTags(benchmark::State &state) {
  read(state, crowded_tags(), EnvelopeProblem::none);
}
void BM_Envelope_NamespaceStack(benchmark::State &state) {
  read(state, namespace_stack(), EnvelopeProblem::none);
}
void BM_Envelope_DeepElements(benchmark::State &state) {
  read(state, deep_elements(), EnvelopeProblem::none);
}
void BM_Envelope_CharacterReferences(benchmark::State &state) {
  read(state, references(), EnvelopeProblem::none);
}
void BM_Envelope_OneAttributeTooMany(benchmark::State &state) {
  read(state,
       envelope(std::string("<GetUsers xmlns=\"") + kDevice + "\"" +
                attributes(kRequestLimits.attributes_per_element) + "/>"),
       EnvelopeProblem::too_large);
}
void BM_Envelope_TheAttackOfBefore(benchmark::State &state) {
  read(state, attack_before_limits(), EnvelopeProblem::too_large);
}
void BM_Envelope_Ibm037With7382Attributes(benchmark::State &state) {
  read(state, ebcdic_attributes(), EnvelopeProblem::too_large);
}
void BM_Envelope_Utf7With5000Elements(benchmark::State &state) {
  read(state, utf7_elements(), EnvelopeProblem::not_xml);
}

// What the host did with such an envelope before: all of it to libxml2, in the encoding
// it declares.
void unbounded(benchmark::State &state, const std::string &text) {
  for (auto _ : state) {
    xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
void BM_Libxml2Unbounded_TheAttackOfBefore(benchmark::State &state) {
  unbounded(state, attack_before_limits());
}
void BM_Libxml2Unbounded_Ibm037With7382Attributes(benchmark::State &state) {
  unbounded(state, ebcdic_attributes());
}
void BM_Libxml2Unbounded_Utf7With5000Elements(benchmark::State &state) {
  unbounded(state, utf7_elements());
}

BENCHMARK(BM_Envelope_SetAccessPolicyOfTheSampleDevice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_SetAccessPolicyAtTheCap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_CrowdedTags)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_NamespaceStack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_DeepElements)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_CharacterReferences)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_OneAttributeTooMany)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_TheAttackOfBefore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_Ibm037With7382Attributes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Envelope_Utf7With5000Elements)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Libxml2Unbounded_TheAttackOfBefore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Libxml2Unbounded_Ibm037With7382Attributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Unbounded_Utf7With5000Elements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
