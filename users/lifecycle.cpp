// SPDX-License-Identifier: MIT
// Start and stop of the library. The daemon calls these while no other call runs, so
// they take no lock.
#include <wssecurity_uh.h>

#include "common/device_paths.h"
#include "common/file_replace.h"
#include "policy/policy_store.h"
#include "url_policy/url_policy.h"
#include "users/user_store.h"

namespace {

// What a crash between a write and its rename left beside the library's files: the
// users file's copies hold every password, so they are wiped before they go. A write
// under way in another process on the same files (a second daemon across a restart, a
// tool beside the host) holds its new file's lock and is left alone.
void remove_leftovers_of_interrupted_writes() {
  using wsuh::DevicePath;
  wsuh::remove_leftovers(wsuh::device_path(DevicePath::users_file), wsuh::Leftovers::wipe_and_remove);
  wsuh::remove_leftovers(wsuh::device_path(DevicePath::current_policy), wsuh::Leftovers::remove);
  wsuh::remove_leftovers(wsuh::device_path(DevicePath::url_policy), wsuh::Leftovers::remove);
}

}  // namespace

extern "C" {

void wssecurity_uh_init(void) {
  remove_leftovers_of_interrupted_writes();
  wsuh::clear_root_password_read_mark();
  wsuh::load_users_table();
  wssecurity_uh_init_policy();
  file_interface_init();
}

void wssecurity_uh_cleanup(void) {
  wsuh::destroy_users_table();
  wssecurity_uh_cleanup_policy();
  wssecurity_uh_cleanup_url_policy();
  wsuh::clear_root_password_read_mark();
}

}  // extern "C"
