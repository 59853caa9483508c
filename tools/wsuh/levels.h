/* SPDX-License-Identifier: MIT */
// ONVIF level names as the command speaks them, and the level masks of the policy.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsuh::sandbox {

struct Level {
  std::string_view name;  // "Administrator", "Operator", "User", "Anonymous"
  gint32 onvif;           // the ONVIF level number a caller hands in
  guint32 bit;            // the internal level bit
};

// Administrator, Operator, User, Anonymous: highest first, as the policy tables list them.
const std::vector<Level> &levels();

// A level by name, any letter case; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text);

// The name of a stored user's level bits; "(no level)" when none is set.
std::string_view stored_level_name(gint32 bits);

// A mask from "Administrator,Operator" (names, any case, commas), "none", "everyone", or
// one hexadecimal digit as the policy file writes it ("e", "0x8"); nullopt when invalid.
std::optional<guint32> parse_mask(std::string_view text);

// "Administrator, Operator" / "everyone" / "nobody".
std::string describe_mask(guint32 mask);
std::vector<std::string> mask_names(guint32 mask);
// The mask as the policy file writes it: "e".
std::string mask_text(guint32 mask);

}  // namespace wsuh::sandbox
