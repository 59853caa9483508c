/* SPDX-License-Identifier: MIT */
// The URL policy: which users may fetch the snapshot and stream URIs.
#pragma once

// Regenerates the URL policy file and tells the host to re-read it. Takes the URL-policy
// lock, then (inside) the users lock and the policy lock; call it holding neither.
void wssecurity_uh_write_url_policy(void);

// Nothing to release; the file stays.
void wssecurity_uh_cleanup_url_policy(void);
