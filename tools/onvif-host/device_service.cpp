// SPDX-License-Identifier: MIT
// The ONVIF device service: the host's own answers, and the user and policy operations,
// which go to the library as the daemon's would.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/onvif-host/operations.h"

namespace wsuh::onvif {
namespace {

constexpr char kDeviceInfo[][2][24] = {
    {"Manufacturer", "wsuh project"},  {"Model", "onvif-host"},
    {"FirmwareVersion", WSUH_VERSION}, {"SerialNumber", "WSUH-0001"},
    {"HardwareId", "workstation"},
};

const char *boolean(bool value) { return value ? "true" : "false"; }

SoapResponse::Node answer(SoapResponse &response, const char *name) {
  return response.add(response.body(), Ns::tds, name);
}

void add_date_time(SoapResponse &response, SoapResponse::Node parent, const char *name, GDateTime *time) {
  SoapResponse::Node date_time = response.add(parent, Ns::tt, name);
  SoapResponse::Node clock = response.add(date_time, Ns::tt, "Time");
  response.add(clock, Ns::tt, "Hour", std::to_string(g_date_time_get_hour(time)));
  response.add(clock, Ns::tt, "Minute", std::to_string(g_date_time_get_minute(time)));
  response.add(clock, Ns::tt, "Second", std::to_string(g_date_time_get_second(time)));
  SoapResponse::Node date = response.add(date_time, Ns::tt, "Date");
  response.add(date, Ns::tt, "Year", std::to_string(g_date_time_get_year(time)));
  response.add(date, Ns::tt, "Month", std::to_string(g_date_time_get_month(time)));
  response.add(date, Ns::tt, "Day", std::to_string(g_date_time_get_day_of_month(time)));
}

// --- Users ---------------------------------------------------------------------------

const char *onvif_level_name(gint internal_level) {
  switch (wssecurity_uh_convert_user_level_from_internal(internal_level)) {
    case WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR:
      return "Administrator";
    case WSSECURITY_UH_ONVIF_LEVEL_OPERATOR:
      return "Operator";
    case WSSECURITY_UH_ONVIF_LEVEL_USER:
      return "User";
    case WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS:
      return "Anonymous";
    default:
      return "Extended";
  }
}

// tt:UserLevel to an ONVIF level number; nullopt for Extended (which needs roles the
// host does not keep) and for any text outside the enumeration.
std::optional<gint32> onvif_level(const std::string &text) {
  const std::string name = collapse_ends(text);
  if (name == "Administrator") return WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR;
  if (name == "Operator") return WSSECURITY_UH_ONVIF_LEVEL_OPERATOR;
  if (name == "User") return WSSECURITY_UH_ONVIF_LEVEL_USER;
  if (name == "Anonymous") return WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS;
  return std::nullopt;
}

// The internal level a user change stores for an accepted ONVIF level number.
gint32 internal_level(gint32 onvif) {
  switch (onvif) {
    case WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR:
      return WSSECURITY_UH_LEVEL_ADMIN;
    case WSSECURITY_UH_ONVIF_LEVEL_OPERATOR:
      return WSSECURITY_UH_LEVEL_OPERATOR;
    case WSSECURITY_UH_ONVIF_LEVEL_USER:
      return WSSECURITY_UH_LEVEL_VIEWER;
    default:
      return 0;
  }
}

struct Requested {
  std::string name;
  SecretText password;  // none when the request names no password
  gint32 level = WSSECURITY_UH_ONVIF_LEVEL_UNSET;
};

// The request names a user twice. The device service rejects such a request whole, and
// the library, which takes a change as a table, would keep only one of the two.
bool names_a_user_twice(const std::vector<Requested> &users) {
  std::set<std::string_view> names;
  for (const Requested &user : users)
    if (!names.insert(user.name).second) return true;
  return false;
}

// tds:User records (tt:Username, tt:Password, tt:UserLevel), or the fault for the request.
std::optional<Fault> read_users(const xmlNode *request, std::vector<Requested> &users) {
  for (const xmlNode *user : child_elements(request, ns::kDevice, "User")) {
    Requested requested;
    const auto name = child_text(user, ns::kSchema, "Username");
    const auto level_text = child_text(user, ns::kSchema, "UserLevel");
    if (!name || !level_text) return Fault::invalid_args;
    const auto level = onvif_level(*level_text);
    if (!level) return Fault::invalid_arg_val;
    requested.name = *name;
    if (const xmlNode *password = child_element(user, ns::kSchema, "Password"))
      requested.password = secret_text_of(password);
    requested.level = *level;
    users.push_back(std::move(requested));
  }
  return std::nullopt;
}

void free_request_record(gpointer record) {
  auto *user = static_cast<wssecurity_uh_user_info *>(record);
  if (user->password != nullptr) explicit_bzero(user->password, strlen(user->password));
  wssecurity_uh_free_user_info(user);
}

enum class Levels { onvif, internal };

// A user request table: records keyed by themselves. The library's user changes consume
// theirs (so it frees nothing itself); the host's own copies for the persist step free
// their records.
GHashTable *request_table(const std::vector<Requested> &users, Levels levels, bool owns) {
  GHashTable *table = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                            owns ? free_request_record : nullptr);
  for (const Requested &requested : users) {
    wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
    user->username = g_strdup(requested.name.c_str());
    user->password = requested.password.present() ? g_strdup(requested.password.c_str()) : nullptr;
    user->level = levels == Levels::onvif ? requested.level : internal_level(requested.level);
    g_hash_table_add(table, user);
  }
  return table;
}

using UserChange = gint (*)(GHashTable *);

// A user change, then, as the daemon does, its persisting.
std::optional<Fault> change_users(LibraryCall call, UserChange change, wssecurity_uh_change kind,
                                  const std::vector<Requested> &users, SoapResponse &response,
                                  const char *answer_name) {
  GUniquePtr<GHashTable> persisted(request_table(users, Levels::internal, true));
  gint status = change(request_table(users, Levels::onvif, false));
  if (status == WSSECURITY_UH_OK)
    status = wssecurity_uh_write_users_to_files(kind, persisted.get());
  if (status != WSSECURITY_UH_OK) return fault_for_status(call, status);
  answer(response, answer_name);
  return std::nullopt;
}

struct UserList {
  wssecurity_uh_user_visitor visitor;  // first: the callback gets its address
  std::vector<std::pair<std::string, gint>> users;
};

void list_user(const gchar *name, wssecurity_uh_user_info *user,
               wssecurity_uh_user_visitor *visitor) {
  reinterpret_cast<UserList *>(visitor)->users.emplace_back(name, user->level);
}

std::string without_white_space(std::string_view text) {
  std::string result;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') result.push_back(c);
  return result;
}

}  // namespace

std::optional<Fault> get_system_date_and_time(const RequestContext &, const xmlNode *,
                                              SoapResponse &response) {
  GUniquePtr<GDateTime> owned_now(g_date_time_new_now_utc());
  GDateTime *now = owned_now.get();
  SoapResponse::Node info = response.add(answer(response, "GetSystemDateAndTimeResponse"), Ns::tds, "SystemDateAndTime");
  response.add(info, Ns::tt, "DateTimeType", "Manual");
  response.add(info, Ns::tt, "DaylightSavings", "false");
  response.add(response.add(info, Ns::tt, "TimeZone"), Ns::tt, "TZ", "UTC0");
  add_date_time(response, info, "UTCDateTime", now);
  add_date_time(response, info, "LocalDateTime", now);
  return std::nullopt;
}

std::optional<Fault> get_capabilities(const RequestContext &context, const xmlNode *request,
                                      SoapResponse &response) {
  bool device = false, media = false;
  const auto categories = child_elements(request, ns::kDevice, "Category");
  for (const xmlNode *category : categories) {
    const std::string name = collapse_ends(text_of(category));
    if (name == "All")
      device = media = true;
    else if (name == "Device")
      device = true;
    else if (name == "Media")
      media = true;
    else
      return Fault::no_such_service;
  }
  if (categories.empty()) device = media = true;

  SoapResponse::Node capabilities = response.add(answer(response, "GetCapabilitiesResponse"), Ns::tds, "Capabilities");
  if (device) {
    SoapResponse::Node node = response.add(capabilities, Ns::tt, "Device");
    response.add(node, Ns::tt, "XAddr", context.device_xaddr());
    SoapResponse::Node network = response.add(node, Ns::tt, "Network");
    for (const char *name : {"IPFilter", "ZeroConfiguration", "IPVersion6", "DynDNS"})
      response.add(network, Ns::tt, name, "false");
    SoapResponse::Node system = response.add(node, Ns::tt, "System");
    for (const char *name : {"DiscoveryResolve", "DiscoveryBye", "RemoteDiscovery", "SystemBackup",
                             "SystemLogging", "FirmwareUpgrade"})
      response.add(system, Ns::tt, name, "false");
    SoapResponse::Node version = response.add(system, Ns::tt, "SupportedVersions");
    response.add(version, Ns::tt, "Major", "2");
    response.add(version, Ns::tt, "Minor", "0");
    SoapResponse::Node security = response.add(node, Ns::tt, "Security");
    for (const char *name : {"TLS1.1", "TLS1.2", "OnboardKeyGeneration"})
      response.add(security, Ns::tt, name, "false");
    response.add(security, Ns::tt, "AccessPolicyConfig", "true");
    for (const char *name : {"X.509Token", "SAMLToken", "KerberosToken", "RELToken"})
      response.add(security, Ns::tt, name, "false");
  }
  if (media) {
    SoapResponse::Node node = response.add(capabilities, Ns::tt, "Media");
    response.add(node, Ns::tt, "XAddr", context.media_xaddr());
    SoapResponse::Node streaming = response.add(node, Ns::tt, "StreamingCapabilities");
    response.add(streaming, Ns::tt, "RTPMulticast", "false");
    response.add(streaming, Ns::tt, "RTP_TCP", "true");
    response.add(streaming, Ns::tt, "RTP_RTSP_TCP", "true");
  }
  return std::nullopt;
}

void add_device_capabilities(const RequestContext &context, SoapResponse &response,
                             SoapResponse::Node parent) {
  using Attributes = std::initializer_list<std::pair<const char *, std::string>>;
  const auto add = [&](SoapResponse::Node node, const char *name, Attributes attributes) {
    SoapResponse::Node child = response.add(node, Ns::tds, name);
    for (const auto &[attribute, value] : attributes) response.set_attribute(child, attribute, value);
  };
  std::string algorithms;
  for (const std::string &name : context.settings.digest_algorithms)
    algorithms += (algorithms.empty() ? "" : " ") + name;
  const std::string no = boolean(false), yes = boolean(true);
  SoapResponse::Node capabilities = response.add(parent, Ns::tds, "Capabilities");
  add(capabilities, "Network",
      {{"IPFilter", no}, {"ZeroConfiguration", no}, {"IPVersion6", no}, {"DynDNS", no},
       {"Dot11Configuration", no}, {"Dot1XConfigurations", "0"}, {"HostnameFromDHCP", no},
       {"NTP", "0"}, {"DHCPv6", no}});
  // The limits are the library's: 20 users, names and passwords of 1 to 64 bytes.
  add(capabilities, "Security",
      {{"TLS1.0", no}, {"TLS1.1", no}, {"TLS1.2", no}, {"OnboardKeyGeneration", no},
       {"AccessPolicyConfig", yes}, {"DefaultAccessPolicy", yes}, {"Dot1X", no},
       {"RemoteUserHandling", no}, {"X.509Token", no}, {"SAMLToken", no}, {"KerberosToken", no},
       {"UsernameToken", yes}, {"HttpDigest", yes}, {"RELToken", no}, {"JsonWebToken", no},
       {"MaxUsers", "20"}, {"MaxUserNameLength", "64"}, {"MaxPasswordLength", "64"},
       {"MaxPasswordHistory", "0"}, {"HashingAlgorithms", algorithms}, {"MaxUserRoles", "0"}});
  add(capabilities, "System",
      {{"DiscoveryResolve", no}, {"DiscoveryBye", no}, {"RemoteDiscovery", no},
       {"SystemBackup", no}, {"SystemLogging", no}, {"CloudFirmwareUpgrade", no},
       {"HttpFirmwareUpgrade", no}, {"HttpSystemBackup", no}, {"HttpSystemLogging", no},
       {"HttpSupportInformation", no}, {"StorageConfiguration", no},
       {"MaxStorageConfigurations", "0"}, {"StorageConfigurationRenewal", no},
       {"DiscoveryNotSupported", yes}, {"NetworkConfigNotSupported", yes},
       {"UserConfigNotSupported", no}});
}

std::optional<Fault> get_service_capabilities(const RequestContext &context, const xmlNode *,
                                              SoapResponse &response) {
  add_device_capabilities(context, response, answer(response, "GetServiceCapabilitiesResponse"));
  return std::nullopt;
}

std::optional<Fault> get_services(const RequestContext &context, const xmlNode *request,
                                  SoapResponse &response) {
  const bool with_capabilities = is_true(child_text(request, ns::kDevice, "IncludeCapability"));
  SoapResponse::Node services = answer(response, "GetServicesResponse");

  // Each service's capabilities are those its own GetServiceCapabilities answers.
  const auto add_service = [&](std::string_view ns_uri, const std::string &xaddr,
                               auto add_capabilities) {
    SoapResponse::Node service = response.add(services, Ns::tds, "Service");
    response.add(service, Ns::tds, "Namespace", ns_uri);
    response.add(service, Ns::tds, "XAddr", xaddr);
    if (with_capabilities) add_capabilities(response.add(service, Ns::tds, "Capabilities"));
    SoapResponse::Node version = response.add(service, Ns::tds, "Version");
    response.add(version, Ns::tt, "Major", "2");
    response.add(version, Ns::tt, "Minor", "0");
  };
  add_service(ns::kDevice, context.device_xaddr(),
              [&](SoapResponse::Node parent) { add_device_capabilities(context, response, parent); });
  add_service(ns::kMedia, context.media_xaddr(),
              [&](SoapResponse::Node parent) { add_media_capabilities(response, parent); });
  return std::nullopt;
}

std::optional<Fault> get_device_information(const RequestContext &, const xmlNode *,
                                            SoapResponse &response) {
  SoapResponse::Node information = answer(response, "GetDeviceInformationResponse");
  for (const auto &field : kDeviceInfo) response.add(information, Ns::tds, field[0], field[1]);
  return std::nullopt;
}

std::optional<Fault> get_users(const RequestContext &, const xmlNode *, SoapResponse &response) {
  UserList list{{list_user, 0, 0}, {}};
  wssecurity_uh_get_users(&list.visitor);
  std::sort(list.users.begin(), list.users.end());
  SoapResponse::Node users = answer(response, "GetUsersResponse");
  for (const auto &[name, level] : list.users) {
    SoapResponse::Node user = response.add(users, Ns::tds, "User");
    response.add(user, Ns::tt, "Username", name);
    response.add(user, Ns::tt, "UserLevel", onvif_level_name(level));
  }
  return std::nullopt;
}

std::optional<Fault> create_users(const RequestContext &, const xmlNode *request,
                                  SoapResponse &response) {
  std::vector<Requested> users;
  if (auto fault = read_users(request, users)) return fault;
  // The second of two equal names clashes with the first.
  if (names_a_user_twice(users)) return Fault::username_clash;
  return change_users(LibraryCall::create_users, wssecurity_uh_create_users,
                      WSSECURITY_UH_CHANGE_CREATE, users, response, "CreateUsersResponse");
}

std::optional<Fault> set_user(const RequestContext &, const xmlNode *request,
                              SoapResponse &response) {
  std::vector<Requested> users;
  if (auto fault = read_users(request, users)) return fault;
  if (names_a_user_twice(users)) return Fault::invalid_arg_val;
  return change_users(LibraryCall::set_user, wssecurity_uh_set_users, WSSECURITY_UH_CHANGE_SET,
                      users, response, "SetUserResponse");
}

std::optional<Fault> delete_users(const RequestContext &, const xmlNode *request,
                                  SoapResponse &response) {
  std::vector<Requested> users;
  for (const xmlNode *name : child_elements(request, ns::kDevice, "Username")) {
    Requested requested;
    requested.name = text_of(name);
    users.push_back(std::move(requested));
  }
  if (names_a_user_twice(users)) return Fault::invalid_arg_val;
  return change_users(LibraryCall::delete_users, wssecurity_uh_delete_users,
                      WSSECURITY_UH_CHANGE_DELETE, users, response, "DeleteUsersResponse");
}

std::optional<Fault> get_access_policy(const RequestContext &, const xmlNode *,
                                       SoapResponse &response) {
  GUniquePtr<gchar> policy;
  const gint status = wssecurity_uh_get_access_policy(out(policy));
  if (status != WSSECURITY_UH_OK) return fault_for_status(LibraryCall::get_access_policy, status);
  SoapResponse::Node file = response.add(answer(response, "GetAccessPolicyResponse"), Ns::tds, "PolicyFile");
  response.add(file, Ns::tt, "Data", policy ? policy.get() : "");
  return std::nullopt;
}

std::optional<Fault> set_access_policy(const RequestContext &, const xmlNode *request,
                                       SoapResponse &response) {
  const auto data =
      child_text(child_element(request, ns::kDevice, "PolicyFile"), ns::kSchema, "Data");
  // base64Binary may carry white space; the library's decoder gets the bare alphabet.
  const std::string text = data ? without_white_space(*data) : std::string();
  const gint status = wssecurity_uh_set_access_policy(data ? text.c_str() : nullptr);
  if (status != WSSECURITY_UH_OK) return fault_for_status(LibraryCall::set_access_policy, status);
  answer(response, "SetAccessPolicyResponse");
  return std::nullopt;
}

std::optional<Fault> system_reboot(const RequestContext &context, const xmlNode *,
                                   SoapResponse &response) {
  // The library's cleanup and init may run only while no other call into it runs: the
  // host runs them once every request has left it, this one too.
  if (context.restart_library != nullptr) *context.restart_library = true;
  response.add(answer(response, "SystemRebootResponse"), Ns::tds, "Message", "Rebooting");
  return std::nullopt;
}

}  // namespace wsuh::onvif
