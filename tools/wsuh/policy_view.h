/* SPDX-License-Identifier: MIT */
// The access policy in force as the command shows it: read through the library's
// export (wssecurity_uh_get_access_policy), parsed by the library's own parser.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsuh::sandbox {

struct Rule {
  std::string key;     // "trt:GetSnapshotUri"
  std::string prefix;  // "trt"
  std::string name;    // "GetSnapshotUri"
  guint32 mask = 0;
};

struct PolicyView {
  std::vector<Rule> rules;                      // by service, then by operation name
  std::map<std::string, std::string> settings;  // "NewOperations" -> "USE_DEFAULTS"
  std::string text;                             // the policy file as exported

  const Rule *find(std::string_view key) const;
};

// The policy in force; a wssecurity_uh_status (the export's, or
// WSSECURITY_UH_ERROR_INVALID_POLICY when what it gave does not parse).
int read_policy(PolicyView &view);

// Parses a policy text with the library's parser; false when it is no valid policy.
bool parse_policy_text(const std::string &text, PolicyView &view);

// An operation as the user names it: an operation key ("trt:GetSnapshotUri"), or an
// operation name that only one service of the policy has. nullopt with `error` set when
// there is no such operation or the name is ambiguous.
std::optional<std::string> resolve_operation(const PolicyView &view, std::string_view text,
                                             std::string &error);

// A service as the user names it: its prefix ("trt"), its namespace, or its short name
// ("media"); nullopt when the namespace table has no such service.
std::optional<std::string> resolve_service(std::string_view text);

// The namespace of a prefix, from the library's namespace table; "" when unknown.
std::string service_namespace(const std::string &prefix);

// The ONVIF access class of each operation of the device's default policy, taken from
// the class comments in that file ("trt:GetSnapshotUri" -> "READ_MEDIA", a name of the
// class table that class_mask() reads, which lives as long as the program), and the order
// in which its services appear.
struct AccessClasses {
  std::map<std::string, std::string_view, std::less<>> of_key;
  std::vector<std::string> service_order;
};
AccessClasses read_access_classes(const std::string &default_policy_path);

// The mask the ONVIF default access policy gives an access class; nullopt if unknown.
std::optional<guint32> class_mask(std::string_view access_class);

}  // namespace wsuh::sandbox
