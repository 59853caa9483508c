/* SPDX-License-Identifier: MIT */
// The service namespace table: each web service's XML namespace (the group of a policy
// file) tied to its short prefix (the front of an operation key).
#pragma once

#include <glib.h>

#include <string_view>

namespace wsuh {

// Row 0: the policy file's settings group and the prefix of its entries in a table.
inline constexpr std::string_view kUpdateNamespace = "UpdateBehavior";
inline constexpr std::string_view kUpdatePrefix = "update";

// The namespace of the row whose prefix is `prefix`, or nullptr.
const gchar *namespace_for_prefix(std::string_view prefix) noexcept;

// The prefix of an operation key or update entry: the text before its first ":" (no
// prefix holds one), or the whole key when it has none.
std::string_view key_prefix(std::string_view key) noexcept;

// The operation or setting name: the text after the key's first ":", or empty.
std::string_view key_name(std::string_view key) noexcept;

// TRUE when the key's prefix is that of the settings group: its value is a text, never
// a rule. Byte by byte, since the authorization path asks it on every request and
// nearly every key differs in its first byte.
bool is_update_key(const gchar *key) noexcept;

}  // namespace wsuh

// The namespace of the row whose prefix is `prefix` (NULL matches no row), or NULL.
// The text belongs to the table.
const gchar *wssecurity_uh_prefix_to_namespace(const gchar *prefix);

// The prefix of the row whose namespace is `ns`, or NULL. The text belongs to the table.
const gchar *wssecurity_uh_namespace_to_prefix(const gchar *ns);
