// SPDX-License-Identifier: MIT
#include "common/device_paths.h"

#include <glib.h>

#include <array>

namespace wsuh {
namespace {

constexpr std::array<std::string_view, 4> kDefaultPaths = {
    kUsersFilePath, kCurrentPolicyPath, kDefaultPolicyPath, kUrlPolicyPath};

// Rooted copies of kDefaultPaths, or all nullptr while the paths stand as shipped.
std::array<gchar *, 4> rooted_paths{};

}  // namespace

const char *device_path(DevicePath path) noexcept {
  const auto index = static_cast<std::size_t>(path);
  // cppcheck, without GLib's headers, takes gchar * for an integer:
  // cppcheck-suppress CastIntegerToAddressAtReturn
  if (rooted_paths[index] != nullptr) return rooted_paths[index];
  return kDefaultPaths[index].data();
}

void set_device_root(const char *root) noexcept {
  for (std::size_t i = 0; i < rooted_paths.size(); ++i) {
    g_free(rooted_paths[i]);
    rooted_paths[i] = root == nullptr ? nullptr
                                      : g_strconcat(root, kDefaultPaths[i].data(), nullptr);
  }
}

}  // namespace wsuh
