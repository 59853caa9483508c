/* SPDX-License-Identifier: MIT */
// Shared helpers of the access policy tests: policy texts, and tables shown as maps.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <map>
#include <string>

#include <wsd_host.h>

#include "common/glib_owners.h"
#include "policy/policy_file.h"

namespace wsuh::test {

inline constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr char kDevice[] = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr char kNotification[] = "http://docs.oasis-open.org/wsn/b-2";

// key -> "text" for settings, "levels" in hex for rules as the library makes them
// (qualifier2 1, all others 0), "levels/q1,...,q9" for any other rule.
using Entries = std::map<std::string, std::string>;

Entries entries(GHashTable *policy);

// A group header line and its "key=value" lines.
std::string group(const std::string &name, const Entries &keys);

// The policy table parsed from a key-file text (NULL when the parse fails).
GUniquePtr<GHashTable> parse_text(const std::string &text, gsize *groups = nullptr,
                                  GError **error = nullptr);

// The entries of the policy file at `path` as the loader sees them, or an entry
// "<unloadable>" when it does not load.
Entries file_entries(const std::string &path);

const wssecurity_uh_access_rule *find_rule(GHashTable *policy, const char *key);

// A security record from its fields in order (levels, qualifier1, ...); the rest 0.
wsd_wssecurity_userdata record(std::initializer_list<guint32> fields);

}  // namespace wsuh::test
