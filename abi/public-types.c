/* SPDX-License-Identifier: MIT */
/* What the public headers fix beyond the exported functions' signatures, made visible to
 * libabigail: the host contract's records (wsd_host.h), which the library reads but never
 * names in an exported function; the enumerations of result codes and change codes, which
 * the functions return and take as gint; and every integer constant the headers define
 * (level bits, ONVIF level numbers, ...), which tools/abi-check.sh lists in
 * public-constants.h as the enumeration wsuh_public_constant, one enumerator ABI_NAME per
 * macro NAME. abi-check compiles this file into a shared object of its own and compares it
 * with abi/public-types.abi: a record's layout that changes, a constant renumbered, added
 * or removed fails the check, as a changed function does. A new public enumeration or
 * record that no exported function reaches gets its line here. */
#include <wsd_host.h>
#include <wssecurity_uh.h>
#include <wsuh_sample_host.h>

#include "public-constants.h"

void wsuh_abi_host_records(const wsd_wssecurity_userdata *record, const wsd_digest_request *request);
void wsuh_abi_result_codes(wssecurity_uh_status status);
void wsuh_abi_change_codes(wssecurity_uh_change change);
void wsuh_abi_constants(enum wsuh_public_constant constant);

void wsuh_abi_host_records(const wsd_wssecurity_userdata *record, const wsd_digest_request *request) {
  (void)record;
  (void)request;
}
void wsuh_abi_result_codes(wssecurity_uh_status status) { (void)status; }
void wsuh_abi_change_codes(wssecurity_uh_change change) { (void)change; }
void wsuh_abi_constants(enum wsuh_public_constant constant) { (void)constant; }
