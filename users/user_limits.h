/* SPDX-License-Identifier: MIT */
#pragma once

#include <cstddef>

namespace wsuh {

// Most users the users table takes through user creation.
inline constexpr unsigned kMaxUsers = 20;
// Longest user name and password, in bytes.
inline constexpr std::size_t kMaxTextLength = 64;
// The name that stands for everyone in the URL policy, which no user may take.
inline constexpr char kEveryone[] = "*";

}  // namespace wsuh
