// The default and current policy tables and the policy lock.
#pragma once

#include <glib.h>

// Loads the default and current policy and completes the current one; run by
// wssecurity_uh_init after the users table has been loaded.
void wssecurity_uh_init_policy(void);

// Releases both policy tables; run by wssecurity_uh_cleanup.
void wssecurity_uh_cleanup_policy(void);
