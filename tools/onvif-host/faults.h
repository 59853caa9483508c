/* SPDX-License-Identifier: MIT */
// The SOAP faults the host answers with, and which one each library result becomes.
#pragma once

#include <glib.h>

#include <string_view>

#include "tools/onvif-host/soap.h"

namespace wsuh::onvif {

enum class Fault {
  version_mismatch,
  must_understand,
  well_formed,
  no_tag,
  invalid_args,
  invalid_arg_val,
  unknown_action,
  not_authorized,
  action_not_supported,
  action_failed,
  out_of_memory,
  no_such_service,
  no_profile,
  username_clash,
  username_too_long,
  username_too_short,
  password_too_long,
  weak_password,
  password_too_weak,
  too_many_users,
  anonymous_not_allowed,
  username_missing,
  policy_format,
  empty_policy,
};

struct FaultText {
  std::string_view code;     // "env:Sender", "env:Receiver", ...
  std::string_view subcode;  // "ter:..." or empty
  std::string_view detail;   // the second subcode, "ter:..." or empty
  std::string_view reason;
};

const FaultText &describe(Fault fault);

// 400 for the sender's faults, 500 for the others (the SOAP 1.2 HTTP binding).
unsigned http_status(Fault fault);

// Replaces the response's body with the fault.
void write_fault(SoapResponse &response, Fault fault);

// The library calls whose result codes reach a client.
enum class LibraryCall {
  create_users,
  set_user,
  delete_users,
  get_access_policy,
  set_access_policy
};

// The fault for a result code other than WSSECURITY_UH_OK.
Fault fault_for_status(LibraryCall call, gint status);

}  // namespace wsuh::onvif
