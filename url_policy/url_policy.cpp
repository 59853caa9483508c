#include "url_policy/url_policy.h"

void wssecurity_uh_write_url_policy(void) {}

void wssecurity_uh_cleanup_url_policy(void) {}
