/* SPDX-License-Identifier: MIT */
// The file interface's change kinds, shared with the user store's apply and persist steps.
#pragma once

#include <glib.h>

#include <wssecurity_uh.h>

namespace wsuh {

// The host may hand the exported operations any integer; only these three change
// anything. (An unknown kind applied as a deletion would drop users the distribution
// service was never told about.)
constexpr bool is_user_change(gint change) noexcept {
  return change == WSSECURITY_UH_CHANGE_CREATE || change == WSSECURITY_UH_CHANGE_DELETE ||
         change == WSSECURITY_UH_CHANGE_SET;
}

}  // namespace wsuh
