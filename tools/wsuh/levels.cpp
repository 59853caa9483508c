// SPDX-License-Identifier: MIT
#include "tools/wsuh/levels.h"

#include <wssecurity_uh.h>

namespace wsuh::sandbox {
namespace {

// Translates between the level names people type, the ONVIF level numbers and the bits of a policy
// mask. One table feeds both directions, so parsing and printing use the same names and the same
// order.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const std::vector<Level> &levels() {
  static const std::vector<Level> all = {
      {"Administrator", WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR, WSSECURITY_UH_LEVEL_ADMIN},
      {"Operator", WSSECURITY_UH_ONVIF_LEVEL_OPERATOR, WSSECURITY_UH_LEVEL_OPERATOR},
      {"User", WSSECURITY_UH_ONVIF_LEVEL_USER, WSSECURITY_UH_LEVEL_VIEWER},
      {"Anonymous", WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS, WSSECURITY_UH_LEVEL_ANONYMOUS},
  };
  return all;
}

std::optional<Level> parse_level(std::string_view text) {
  for (const auto &level : levels())
    if (same_name(text, level.name)) return level;
  return std::nullopt;
}

std::string_view stored_level_name(gint32 bits) {
  const gint onvif = wssecurity_uh_convert_user_level_from_internal(bits);
  for (const auto &level : levels())
    if (level.onvif == onvif) return level.name;
  return "(no level)";
}

// Tries the words first, then a single hex digit, then a comma list. "0x8" loses its prefix and
// gives 8, "e" gives 14; "10" has two digits, goes on to the names and is refused.
std::optional<guint32> parse_mask(std::string_view text) {
  if (same_name(text, "none") || same_name(text, "nobody")) return 0u;
  if (same_name(text, "everyone") || same_name(text, "all")) return 15u;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  if (digits.size() == 1 && g_ascii_isxdigit(digits[0]))
    return static_cast<guint32>(g_ascii_xdigit_value(digits[0]));

  guint32 mask = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto name = rest.substr(0, comma);
    const auto level = parse_level(name);
    // One bad name refuses the whole list. Blanks are not trimmed, so "User, Operator" fails at "
    // Operator".
    if (!level) return std::nullopt;
    mask |= level->bit;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Refuses a trailing comma, as in "User,", which would otherwise end the loop unnoticed.
    if (comma != std::string_view::npos && rest.empty()) return std::nullopt;
  }
  // Without this, empty input would come out as mask 0, which grants nobody access.
  if (text.empty()) return std::nullopt;
  return mask;
}

std::vector<std::string> mask_names(guint32 mask) {
  std::vector<std::string> names;
  for (const auto &level : levels())
    if ((mask & level.bit) != 0) names.emplace_back(level.name);
  return names;
}

std::string describe_mask(guint32 mask) {
  // Looks at the low four bits only, so higher bits do not hide "everyone".
  if ((mask & 15u) == 15u) return "everyone";
  const auto names = mask_names(mask);
  if (names.empty()) return "nobody";
  std::string text;
  for (const auto &name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string mask_text(guint32 mask) {
  // A 32-bit mask needs at most eight hex digits and the terminator.
  char text[17];
  g_snprintf(text, sizeof text, "%x", mask);
  return text;
}

}  // namespace wsuh::sandbox
