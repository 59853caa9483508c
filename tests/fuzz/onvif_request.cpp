// SPDX-License-Identifier: MIT
#include "tests/fuzz/onvif_request.h"

#include <libxml/tree.h>

#include <wsd_host.h>
#include <wssecurity_uh.h>
#include <wsuh_sample_host.h>

#include <fstream>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tests/onvif-host/users_file_text.h"
#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/log_text.h"
#include "tools/onvif-host/soap.h"
#include "tools/onvif-host/username_token.h"

namespace wsuh::fuzz {
namespace {

using onvif::kRequestLimits;

// Takes one request body through the markup count, the logged text, the envelope and the username
// token, in that order, and answers with the first property that breaks. Once the envelope or the
// token is turned down, the answer is the empty text. prepare_onvif_request_device must run first:
// it writes the users file and both policies, and only then starts the library on them.
constexpr char kPolicy[] =
    "[http://www.onvif.org/ver10/device/wsdl]\nGetSystemDateAndTime=f\nGetUsers=8\n";
// 2026-01-01T00:00:00Z: the clock for tokens whose Created does not parse.
constexpr gint64 kNow = G_GINT64_CONSTANT(1767225600) * G_TIME_SPAN_SECOND;

void write(DevicePath file, const std::string &text) {
  std::ofstream(device_path(file), std::ios::binary | std::ios::trunc) << text;
}

struct Counts {
  std::size_t elements = 0, attributes = 0, most_in_a_tag = 0;
};

// Siblings go by the loop and children by recursion, so the stack grows with nesting depth. An
// element with one attribute and one xmlns declaration around an empty child gives 2 elements, 2
// attributes and a most_in_a_tag of 2.
void count(const xmlNode *node, Counts &counts) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    std::size_t in_tag = 0;
    for (const xmlAttr *attribute = node->properties; attribute != nullptr; attribute = attribute->next)
      ++in_tag;
    // libxml2 keeps xmlns declarations in nsDef, apart from properties; here both count as
    // attributes.
    for (const xmlNs *ns = node->nsDef; ns != nullptr; ns = ns->next) ++in_tag;
    ++counts.elements;
    counts.attributes += in_tag;
    counts.most_in_a_tag = std::max(counts.most_in_a_tag, in_tag);
    count(node->children, counts);
  }
}

std::string check_markup_count(std::string_view input) {
  // What the host never reads (above the body cap), and what is too large by the count
  // and not small, stays away from libxml2, which could be slow on it.
  if (input.size() > kRequestLimits.body_bytes) return "";
  const onvif::MarkupCheck check = onvif::check_markup(input, kRequestLimits);
  // A short document called too large is still parsed, so that a wrong refusal shows below.
  if (check == onvif::MarkupCheck::too_large && input.size() > 8192) return "";
  // XML allows no NUL, so only refused is right; too_large on a short input fails here too.
  if (input.find('\0') != std::string_view::npos)
    return check == onvif::MarkupCheck::refused ? "" : "the markup count passed a NUL";
  onvif::XmlDoc doc = onvif::parse_xml(input);
  if (doc == nullptr || doc->intSubset != nullptr) return "";
  Counts counts;
  count(doc->children, counts);
  std::size_t non_ascii = 0;
  for (const char c : input) non_ascii += static_cast<unsigned char>(c) >= 0x80;
  const bool within = counts.elements <= kRequestLimits.elements &&
                      counts.attributes <= kRequestLimits.attributes &&
                      counts.most_in_a_tag <= kRequestLimits.attributes_per_element &&
                      non_ascii <= kRequestLimits.non_ascii_bytes;
  // Within the limits only fits will do; beyond them every answer but fits is accepted.
  if (within && check != onvif::MarkupCheck::fits) return "the markup count refused a document within the limits";
  if (!within && check == onvif::MarkupCheck::fits) return "the markup count passed a document beyond the limits";
  return "";
}

std::string check_printable(const std::string &text) {
  const std::string logged = onvif::printable(text);
  if (!g_utf8_validate(logged.data(), static_cast<gssize>(logged.size()), nullptr))
    return "a logged text that is no UTF-8";
  for (unsigned char c : logged)
    if (c < 0x20 || c == 0x7F) return "a control character in a logged text";
  // U+2028 and U+2029 are three bytes each in UTF-8, all above 0x7F, so the loop before cannot
  // catch them.
  if (logged.find("\xE2\x80\xA8") != std::string::npos || logged.find("\xE2\x80\xA9") != std::string::npos)
    return "a line separator in a logged text";
  return "";
}

// Created + 1 s, so that a token of any day gets past the time window to the password.
gint64 clock_for(const onvif::UsernameToken &token) {
  if (!token.created) return kNow;
  // With no default time zone given, GLib answers null for a time that names none, and kNow is
  // used.
  GUniquePtr<GDateTime> created(g_date_time_new_from_iso8601(token.created->c_str(), nullptr));
  if (!created) return kNow;
  // The fraction of a second is dropped before the second is added: a Created of 00:00:00.5 is
  // checked at 00:00:01. The result is in microseconds, as kNow is.
  return g_date_time_to_unix(created.get()) * G_TIME_SPAN_SECOND + G_TIME_SPAN_SECOND;
}

}  // namespace

void prepare_onvif_request_device() {
  // The host runs on the sample host: its parameter store lies in the tree, beside the
  // library's files.
  std::string root = device_path(DevicePath::users_file);
  // Leaves the tree's root, which needs the path to end in kUsersFilePath.
  root.resize(root.size() - kUsersFilePath.size());
  wsuh_sample_host_set_parameters_file((root + "/etc/wsd/parameters.conf").c_str());
  write(DevicePath::users_file, onvif::users_file_text({{"admin", "Adm1n-pass", 8},
                                                       {"operator", "Op3rator-pass", 4},
                                                       {"viewer", "V1ewer-pass", 2}}));
  write(DevicePath::default_policy, kPolicy);
  write(DevicePath::current_policy, kPolicy);
  wssecurity_uh_init();
}

std::string onvif_request(std::string_view input) {
  if (std::string failure = check_markup_count(input); !failure.empty()) return failure;
  if (std::string failure = check_printable(std::string(input)); !failure.empty()) return failure;

  onvif::SoapRequest request;
  if (onvif::read_envelope(input, request) != onvif::EnvelopeProblem::none) return "";
  if (request.operation == nullptr || request.operation->type != XML_ELEMENT_NODE)
    return "an envelope read without its operation";

  onvif::UsernameToken token;
  if (onvif::read_username_token(request.header, token) != onvif::TokenLookup::found) return "";
  if (std::string failure = check_printable(token.username); !failure.empty()) return failure;
  // Made anew for each input, so that a token accepted from an earlier input cannot turn this
  // first check into a replay.
  onvif::TokenChecker checker(300 * G_TIME_SPAN_SECOND, 30 * G_TIME_SPAN_SECOND, 4);
  const gint64 now = clock_for(token);
  if (checker.check(token, now) != onvif::TokenVerdict::accepted) return "";
  // The clock is the same in both checks, so only the first acceptance can explain a different
  // verdict.
  if (checker.check(token, now) != onvif::TokenVerdict::replayed) return "an accepted token accepted again";
  return "";
}

}  // namespace wsuh::fuzz
