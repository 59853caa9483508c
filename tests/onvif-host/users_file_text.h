/* SPDX-License-Identifier: MIT */
// A users file as the library writes it, for the host's tests and its request fuzzer.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include <wsd_host.h>

#include "common/glib_owners.h"

namespace wsuh::onvif {

struct StoredUser {
  std::string name, password;
  int level;  // internal level bits: 8, 4 or 2
};

inline std::string users_file_text(const std::vector<StoredUser> &users) {
  std::string text = "#Version 1.0\n";
  for (const StoredUser &user : users) {
    GUniquePtr<gchar> name(keyfile_encode(user.name.c_str())), password(keyfile_encode(user.password.c_str()));
    text += std::string(name.get()) + ":" + password.get() + ":" + std::to_string(user.level) + "\n";
  }
  return text;
}

}  // namespace wsuh::onvif
