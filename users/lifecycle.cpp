// SPDX-License-Identifier: MIT
// Start and stop of the library. The daemon calls these while no other call runs, so
// they take no lock.
#include <wssecurity_uh.h>

#include "policy/policy_store.h"
#include "url_policy/url_policy.h"
#include "users/user_store.h"

extern "C" {

void wssecurity_uh_init(void) {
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
