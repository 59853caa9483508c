/* SPDX-License-Identifier: MIT */
// Internals of the user changes (create, set, delete).
#pragma once

#include <glib.h>

// Frees every record of a request table as wssecurity_uh_free_user_info frees one, and
// leaves the table itself to the caller, which destroys it at once.
void wssecurity_uh_free_request_records(GHashTable *request);
