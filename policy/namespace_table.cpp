// SPDX-License-Identifier: MIT
#include "policy/namespace_table.h"

#include <array>

namespace wsuh {
namespace {

// Ties each XML namespace to a short prefix and translates in both directions by walking one
// constant array until the row of null pointers. An operation key is a prefix, a colon and a name;
// key_prefix and key_name split it at the first colon, and namespace_for_prefix turns the front
// part back into a policy file group. Nothing is allocated or changed at run time, so the lookups
// need no lock.
struct Row {
  const char *ns;
  const char *prefix;
};

// The lookups walk the rows in this order up to the end row.
constexpr std::array<Row, 37> kRows = {{
    {"UpdateBehavior", "update"},
    {"http://www.onvif.org/ver10/analytics/wsdl", "tan"},
    {"http://www.onvif.org/ver10/device/wsdl", "tds"},
    {"http://www.onvif.org/ver10/events/wsdl", "tev"},
    {"http://docs.oasis-open.org/wsn/b-2", "wsnt"},
    {"http://www.onvif.org/ver10/imaging/wsdl", "timg"},
    {"http://www.onvif.org/ver10/media/wsdl", "trt"},
    {"http://www.onvif.org/ver10/ptz/wsdl", "tptz"},
    {"http://www.zarn.example/ws/action", "zact"},
    {"http://www.zarn.example/ws/applications", "zapp"},
    {"http://www.zarn.example/ws/audio", "zaud"},
    {"http://www.zarn.example/ws/disks", "zdsk"},
    {"http://www.zarn.example/ws/eventextensions", "zevx"},
    {"http://www.zarn.example/ws/firmware", "zfw"},
    {"http://www.zarn.example/ws/geolocation", "zgeo"},
    {"http://www.zarn.example/ws/ioports", "zio"},
    {"http://www.zarn.example/ws/lightcontrol", "zlgt"},
    {"http://www.zarn.example/ws/motiondetection", "zmd"},
    {"http://www.zarn.example/ws/networkshare", "znas"},
    {"http://www.onvif.org/ver10/accesscontrol/wsdl", "tac"},
    {"http://www.onvif.org/ver10/user/wsdl", "udb"},
    {"http://www.onvif.org/ver10/doorcontrol/wsdl", "tdc"},
    {"http://www.onvif.org/ver10/idpoint/wsdl", "tid"},
    {"http://www.onvif.org/ver10/schedule/wsdl", "sch"},
    {"http://www.onvif.org/ver10/remote/wsdl", "trs"},
    {"http://www.zarn.example/ws/overlay", "zovl"},
    {"http://www.zarn.example/ws/parameters", "zprm"},
    {"http://www.zarn.example/ws/ptzextensions", "zptz"},
    {"http://www.zarn.example/ws/recording", "zrec"},
    {"http://www.zarn.example/ws/remoteaccess", "zra"},
    {"http://www.zarn.example/ws/serialport", "zser"},
    {"http://www.zarn.example/ws/siren", "zsir"},
    {"http://www.zarn.example/ws/storage", "zsto"},
    {"http://www.zarn.example/ws/timezone", "ztz"},
    {"http://www.zarn.example/ws/videoanalytics", "zva"},
    {"http://www.zarn.example/ws/webserver", "zweb"},
    {nullptr, nullptr},
}};

// Compares each row with the rows after it, which covers every pair once. With a duplicate the
// first match would win and a prefix could translate to the wrong namespace; a colon inside a
// prefix would make key_prefix cut it short.
constexpr bool all_unique_and_colon_free() {
  for (std::size_t i = 0; kRows[i].ns != nullptr; ++i) {
    if (std::string_view(kRows[i].prefix).find(':') != std::string_view::npos) return false;
    for (std::size_t j = i + 1; kRows[j].ns != nullptr; ++j) {
      if (std::string_view(kRows[i].ns) == kRows[j].ns) return false;
      if (std::string_view(kRows[i].prefix) == kRows[j].prefix) return false;
    }
  }
  return true;
}
static_assert(all_unique_and_colon_free());
// Callers compare with these two constants instead of looking the row up, so the table has to
// spell them the same.
static_assert(kRows[0].ns == kUpdateNamespace && kRows[0].prefix == kUpdatePrefix);

}  // namespace

const gchar *namespace_for_prefix(std::string_view prefix) noexcept {
  for (const Row *row = kRows.data(); row->ns != nullptr; ++row) {
    if (prefix == row->prefix) return row->ns;
  }
  return nullptr;
}

// Built without substr, which would pull in the C++ library's exception throwers.
std::string_view key_prefix(std::string_view key) noexcept {
  const auto colon = key.find(':');
  // For "trt:GetStreamUri" the colon is at index 3 and the result is "trt". The view points into
  // the caller's key and must not outlive it.
  return colon == std::string_view::npos ? key : std::string_view(key.data(), colon);
}

std::string_view key_name(std::string_view key) noexcept {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return {};
  // Drops the colon too, so a key that ends in its colon gives an empty name.
  key.remove_prefix(colon + 1);
  return key;
}

bool is_update_key(const gchar *key) noexcept {
  for (std::size_t i = 0; i < kUpdatePrefix.size(); ++i) {
    // A key shorter than the prefix differs here at its terminating NUL, so the loop stops before
    // reading past the text.
    if (key[i] != kUpdatePrefix[i]) return false;
  }
  // Six characters have matched, so index 6 is at most the terminator. Without this test
  // "updatex:" would count as a settings key.
  const char end = key[kUpdatePrefix.size()];
  return end == ':' || end == '\0';
}

}  // namespace wsuh

const gchar *wssecurity_uh_prefix_to_namespace(const gchar *prefix) {
  // A string_view cannot be built from a null pointer, so this case is answered before the
  // conversion.
  if (prefix == nullptr) return nullptr;
  return wsuh::namespace_for_prefix(prefix);
}

const gchar *wssecurity_uh_namespace_to_prefix(const gchar *ns) {
  if (ns == nullptr) return nullptr;
  for (const auto *row = wsuh::kRows.data(); row->ns != nullptr; ++row) {
    if (g_str_equal(ns, row->ns)) return row->prefix;
  }
  return nullptr;
}
