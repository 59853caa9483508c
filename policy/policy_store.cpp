#include "policy/policy_store.h"

void wssecurity_uh_init_policy(void) {}

void wssecurity_uh_cleanup_policy(void) {}
