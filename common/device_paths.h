/* SPDX-License-Identifier: MIT */
// The device files the library reads and writes. The shipped library uses the paths as
// they stand; the project's tests, benchmarks and sandbox move them under a device tree
// with set_device_root(), which the shared library does not export.
#pragma once

#include <string_view>

namespace wsuh {

enum class DevicePath { users_file, current_policy, default_policy, url_policy };

inline constexpr std::string_view kUsersFilePath = "/etc/ws/security/ws_users";
inline constexpr std::string_view kCurrentPolicyPath = "/etc/ws/security/access_policy";
inline constexpr std::string_view kDefaultPolicyPath = "/usr/etc/defaultfiles/access_policy";
inline constexpr std::string_view kUrlPolicyPath = "/var/run/wsd/url_policy";

// The path in force, NUL-terminated; valid until the next set_device_root().
const char *device_path(DevicePath path) noexcept;

// Puts every device path under `root` (a directory), or back in place with nullptr.
// Call only while no other call into the library runs.
void set_device_root(const char *root) noexcept;

}  // namespace wsuh
