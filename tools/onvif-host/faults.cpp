// SPDX-License-Identifier: MIT
#include "tools/onvif-host/faults.h"

#include <array>
#include <optional>
#include <string>

#include <wssecurity_uh.h>

namespace wsuh::onvif {
namespace {

struct FaultRow {
  Fault fault;
  FaultText text;
};

// Codes, subcodes and reasons as the ONVIF core and device service define them.
constexpr std::array<FaultRow, 24> kFaults = {{
    {Fault::version_mismatch, {"env:VersionMismatch", "", "", "SOAP version mismatch"}},
    {Fault::must_understand, {"env:MustUnderstand", "", "", "SOAP header blocks not understood"}},
    {Fault::well_formed, {"env:Sender", "ter:WellFormed", "", "Well-formed Error"}},
    {Fault::no_tag, {"env:Sender", "ter:Tag", "", "No Tag"}},
    {Fault::invalid_args, {"env:Sender", "ter:InvalidArgs", "", "Invalid Args"}},
    {Fault::invalid_arg_val, {"env:Sender", "ter:InvalidArgVal", "", "Argument Value Invalid"}},
    {Fault::unknown_action, {"env:Sender", "ter:UnknownAction", "", "Unknown Action"}},
    {Fault::not_authorized, {"env:Sender", "ter:NotAuthorized", "", "Sender not Authorized"}},
    {Fault::action_not_supported,
     {"env:Receiver", "ter:ActionNotSupported", "", "Optional Action Not Implemented"}},
    {Fault::action_failed, {"env:Receiver", "ter:Action", "", "Action Failed"}},
    {Fault::out_of_memory, {"env:Receiver", "ter:OutofMemory", "", "Out of Memory"}},
    {Fault::no_such_service,
     {"env:Receiver", "ter:ActionNotSupported", "ter:NoSuchService",
      "The requested WSDL service category is not supported by the device."}},
    {Fault::no_profile,
     {"env:Sender", "ter:InvalidArgVal", "ter:NoProfile",
      "The requested profile token ProfileToken does not exist."}},
    {Fault::username_clash,
     {"env:Sender", "ter:OperationProhibited", "ter:UsernameClash", "Username already exists."}},
    {Fault::username_too_long,
     {"env:Sender", "ter:OperationProhibited", "ter:UsernameTooLong", "The username is too long"}},
    {Fault::username_too_short,
     {"env:Sender", "ter:OperationProhibited", "ter:UsernameTooShort",
      "The username is too short"}},
    {Fault::password_too_long,
     {"env:Sender", "ter:OperationProhibited", "ter:PasswordTooLong", "The password is too long"}},
    {Fault::weak_password,
     {"env:Sender", "ter:OperationProhibited", "ter:Password", "Too weak password."}},
    {Fault::password_too_weak,
     {"env:Sender", "ter:OperationProhibited", "ter:PasswordTooWeak", "Too weak password."}},
    {Fault::too_many_users,
     {"env:Receiver", "ter:Action", "ter:TooManyUsers",
      "Maximum number of supported users exceeded."}},
    {Fault::anonymous_not_allowed,
     {"env:Sender", "ter:OperationProhibited", "ter:AnonymousNotAllowed",
      "User level anonymous is not allowed."}},
    {Fault::username_missing,
     {"env:Sender", "ter:InvalidArgVal", "ter:UsernameMissing", "Username not recognized."}},
    {Fault::policy_format,
     {"env:Sender", "ter:InvalidArgs", "ter:PolicyFormat",
      "The requested policy cannot be set due to unknown policy format."}},
    {Fault::empty_policy,
     {"env:Receiver", "ter:Action", "ter:EmptyPolicy",
      "The device policy file does not exist or it is empty."}},
}};

// What each library result code becomes. A row with a call comes first for that call; a
// row without one applies to every call.
struct StatusRow {
  gint status;
  std::optional<LibraryCall> call;
  Fault fault;
};

constexpr std::array<StatusRow, 20> kStatusFaults = {{
    // CreateUsers: every fault of the device service's list. The host checks the user
    // level itself, so the library's invalid argument is the empty user name.
    {WSSECURITY_UH_ERROR_USERNAME_CLASH, LibraryCall::create_users, Fault::username_clash},
    {WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG, LibraryCall::create_users, Fault::password_too_long},
    {WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, LibraryCall::create_users, Fault::username_too_long},
    {WSSECURITY_UH_ERROR_PASSWORD_MISSING, LibraryCall::create_users, Fault::weak_password},
    {WSSECURITY_UH_ERROR_TOO_MANY_USERS, LibraryCall::create_users, Fault::too_many_users},
    {WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED, LibraryCall::create_users,
     Fault::anonymous_not_allowed},
    {WSSECURITY_UH_ERROR_INVALID_ARGUMENT, LibraryCall::create_users, Fault::username_too_short},
    // DeleteUsers; its ter:FixedUser has no cause here: the device has no fixed users.
    {WSSECURITY_UH_ERROR_USER_NOT_FOUND, LibraryCall::delete_users, Fault::username_missing},
    // SetUser; the same holds for its ter:FixedUser.
    {WSSECURITY_UH_ERROR_USER_NOT_FOUND, LibraryCall::set_user, Fault::username_missing},
    {WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG, LibraryCall::set_user, Fault::password_too_long},
    {WSSECURITY_UH_ERROR_PASSWORD_MISSING, LibraryCall::set_user, Fault::password_too_weak},
    {WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED, LibraryCall::set_user,
     Fault::anonymous_not_allowed},
    // The access policy.
    {WSSECURITY_UH_ERROR_INVALID_POLICY, LibraryCall::set_access_policy, Fault::policy_format},
    {WSSECURITY_UH_ERROR_POLICY_NOT_FOUND, LibraryCall::get_access_policy, Fault::empty_policy},
    // Any call: what no list names.
    {WSSECURITY_UH_ERROR, {}, Fault::action_failed},
    {WSSECURITY_UH_ERROR_WRITE_FAILED, {}, Fault::action_failed},
    {WSSECURITY_UH_ERROR_NO_SPACE, {}, Fault::out_of_memory},
    {WSSECURITY_UH_ERROR_MISSING_ARGUMENT, {}, Fault::invalid_args},
    {WSSECURITY_UH_ERROR_INVALID_ARGUMENT, {}, Fault::invalid_arg_val},
    {WSSECURITY_UH_ERROR_USER_NOT_FOUND, {}, Fault::username_missing},
}};

}  // namespace

const FaultText &describe(Fault fault) {
  for (const FaultRow &row : kFaults)
    if (row.fault == fault) return row.text;
  return describe(Fault::action_failed);
}

unsigned http_status(Fault fault) { return describe(fault).code == "env:Sender" ? 400 : 500; }

void write_fault(SoapResponse &response, Fault fault) {
  const FaultText &text = describe(fault);
  response.clear_body();
  SoapResponse::Node node = response.add(response.body(), Ns::env, "Fault");
  SoapResponse::Node code = response.add(node, Ns::env, "Code");
  response.add(code, Ns::env, "Value", text.code);
  SoapResponse::Node level = code;
  for (std::string_view subcode : {text.subcode, text.detail}) {
    if (subcode.empty()) break;
    level = response.add(level, Ns::env, "Subcode");
    response.add(level, Ns::env, "Value", subcode);
  }
  SoapResponse::Node reason = response.add(node, Ns::env, "Reason");
  response.set_attribute(response.add(reason, Ns::env, "Text", text.reason), "xml:lang", "en");
}

Fault fault_for_status(LibraryCall call, gint status) {
  for (const StatusRow &row : kStatusFaults)
    if (row.status == status && row.call == call) return row.fault;
  for (const StatusRow &row : kStatusFaults)
    if (row.status == status && !row.call) return row.fault;
  // A validation code a call's list does not name (it cannot come from that call).
  return status >= WSSECURITY_UH_ERROR_INVALID_ARGUMENT &&
                 status <= WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED
             ? Fault::invalid_arg_val
             : Fault::action_failed;
}

}  // namespace wsuh::onvif
