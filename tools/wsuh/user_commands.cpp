// SPDX-License-Identifier: MIT
// init, users and the user changes, done as the daemon does them: the library's create,
// set or delete, then wssecurity_uh_write_users_to_files to persist the change.
#include <string.h>

#include <algorithm>
#include <map>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/wsuh/commands.h"
#include "tools/wsuh/device.h"
#include "tools/wsuh/levels.h"
#include "tools/wsuh/log_sink.h"

namespace wsuh::sandbox {
namespace {

struct StoredUser {
  std::string name;
  gint32 bits = 0;
};

// The visitor record with the collector's own field behind the library's.
struct Collector {
  wssecurity_uh_user_visitor visitor;
  std::vector<StoredUser> *users;
};

void collect(const gchar *name, wssecurity_uh_user_info *user,
             wssecurity_uh_user_visitor *visitor) {
  reinterpret_cast<Collector *>(visitor)->users->push_back({name, user->level});
}

struct PasswordCopy {
  std::string *into;
};

gint copy_password(gpointer data, const gchar *stored) {
  static_cast<PasswordCopy *>(data)->into->assign(stored != nullptr ? stored : "");
  return 1;
}

// A user request table as the daemon builds one: values are the records, keys their
// names, and the table frees neither (the library's change takes them over).
GHashTable *new_request() { return g_hash_table_new(g_str_hash, g_str_equal); }

wssecurity_uh_user_info *new_record(const std::string &name, const std::string *password,
                                    gint32 level) {
  wssecurity_uh_user_info *record = wssecurity_uh_allocate_user_info();
  record->username = g_strdup(name.c_str());
  record->password = password != nullptr ? g_strdup(password->c_str()) : nullptr;
  record->level = level;
  return record;
}

void add_record(GHashTable *request, wssecurity_uh_user_info *record) {
  g_hash_table_insert(request, record->username, record);
}

// Frees the records of a table the library only borrowed, passwords wiped first.
void free_borrowed(GHashTable *request) {
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, request);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto *record = static_cast<wssecurity_uh_user_info *>(value);
    if (record->password != nullptr) explicit_bzero(record->password, strlen(record->password));
    wssecurity_uh_free_user_info(record);
  }
  g_hash_table_destroy(request);
}

// What of the request the library refused as an invalid argument, in the order it checks.
std::string invalid_argument_advice(const std::string &name, const std::string *password) {
  if (name.empty()) return "the name is empty; give a name of 1 to 64 bytes";
  if (name == "*")
    return "'*' is no user's name: the URL policy takes it for everyone; choose another";
  constexpr std::string_view kTextsOnly = ", and the user distribution service carries texts only";
  if (!is_utf8(name)) return "the name is not UTF-8" + std::string(kTextsOnly);
  if (password != nullptr && !is_utf8(*password))
    return "the password is not UTF-8" + std::string(kTextsOnly) + "; nothing changed";
  return "the level is not Administrator, Operator or User";
}

std::string change_advice(Environment &env, int code, const std::string &name,
                          const std::string *password = nullptr) {
  switch (code) {
    case WSSECURITY_UH_ERROR:
      return "the user distribution service did not answer (its report is above); nothing changed";
    case WSSECURITY_UH_ERROR_MISSING_ARGUMENT:
      return "no user given";
    case WSSECURITY_UH_ERROR_INVALID_ARGUMENT:
      return invalid_argument_advice(name, password);
    case WSSECURITY_UH_ERROR_USER_NOT_FOUND:
      return "there is no user " + name + " on the device (list them with wsuh users)";
    case WSSECURITY_UH_ERROR_USERNAME_CLASH:
      return "a user " + name + " exists already (change it with wsuh user set " + name + ")";
    case WSSECURITY_UH_ERROR_USERNAME_TOO_LONG:
      return "user names are 1 to 64 bytes; choose a shorter one";
    case WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG:
      return "passwords are 1 to 64 bytes; choose a shorter one";
    case WSSECURITY_UH_ERROR_PASSWORD_MISSING:
      return "give a password of 1 to 64 bytes";
    case WSSECURITY_UH_ERROR_TOO_MANY_USERS:
      return "the device holds at most 20 users; delete one first (wsuh user delete NAME)";
    case WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED:
      return "Anonymous is the level of callers without credentials, never of a user; use "
             "Administrator, Operator or User";
    case WSSECURITY_UH_ERROR_WRITE_FAILED:
      return "the users file " + env.path(DevicePath::users_file) +
             " could not be written; check that its directory is writable. The change "
             "reached the service and the library's memory only";
    default:
      return "see the library's messages above";
  }
}

// Persists an applied change the way the daemon does; prints a failure.
int persist(Environment &env, const std::string &step, gint change, GHashTable *request,
            const std::string &name) {
  const gint code = wssecurity_uh_write_users_to_files(change, request);
  free_borrowed(request);
  if (code == WSSECURITY_UH_OK) return kExitOk;
  if (code == WSSECURITY_UH_ERROR)
    return env.out().status_failure(step + ": persisting", code,
                                    "the host's digest notification failed; the users file was not "
                                    "written");
  return env.out().status_failure(step + ": persisting", code, change_advice(env, code, name));
}

std::vector<StoredUser> stored_users() {
  std::vector<StoredUser> users;
  Collector collector{{collect, 0, 0}, &users};
  wssecurity_uh_get_users(&collector.visitor);
  std::sort(users.begin(), users.end(),
            [](const auto &a, const auto &b) { return a.name < b.name; });
  return users;
}

bool user_exists(const std::string &name) {
  for (const auto &user : stored_users())
    if (user.name == name) return true;
  return false;
}

int report_change(Environment &env, const std::string &verb, const std::vector<std::string> &names,
                  std::optional<std::string_view> level) {
  Json json(env.out().json());
  json.begin_object().key("ok").value(true).key("change").value(verb).key("users").strings(names);
  if (level) json.key("level").value(*level);
  json.key("users_file").value(env.path(DevicePath::users_file)).end_object();
  env.out().document(json);
  std::string who;
  for (const auto &name : names) who += (who.empty() ? "" : ", ") + name;
  env.out().line(verb + " " + who + (level ? " (" + std::string(*level) + ")" : "") +
                 ": the distribution service took the change, the users file is written.");
  return kExitOk;
}

}  // namespace

int run_init(const Output &out, const std::string &root, bool force) {
  const Layout layout = lay_out_device(root, force);
  if (!layout.ok) return out.failure("init", layout.error);
  out.line("Laid out the sample device in " + root + ":");
  out.line(
      "  /usr/etc/defaultfiles/access_policy  default access policy (the device's, read only)");
  out.line("  /etc/wsd/parameters.conf             parameter store: root.System.RootPwdSet=no");
  out.line("Starting the library on it as the daemon does at boot. A new device has neither a");
  out.line("users file nor a current access policy yet, so the library's warnings about both");
  out.line("are expected here:");

  Environment env(out, root, std::nullopt);
  env.show_missing_users_file();
  if (!env.start_library()) return kExitFailed;
  // The daemon's first start: the library writes the current policy from the defaults;
  // the daemon then asks for the URL policy.
  wssecurity_uh_init_url_policy();

  Json json(out.json());
  json.begin_object().key("ok").value(true).key("device").value(root).key("files").begin_array();
  for (const auto &file : layout.written) json.value(file);
  json.value(kCurrentPolicyPath).value(kUrlPolicyPath).end_array().end_object();
  out.document(json);
  out.line("The library wrote:");
  out.line("  /etc/ws/security/access_policy       current access policy, from the defaults");
  out.line("  /var/run/wsd/url_policy              URL policy");
  out.line("No users and no root password: access control is off until the first user comes.");
  return kExitOk;
}

int run_users(Environment &env) {
  if (!env.start_library()) return kExitFailed;
  const auto users = stored_users();
  Json json(env.out().json());
  json.begin_object().key("ok").value(true).key("users").begin_array();
  for (const auto &user : users) {
    json.begin_object().key("name").value(user.name);
    // The exact bytes of a name that JSON cannot carry as it is.
    if (!is_utf8(user.name)) {
      GUniquePtr<gchar> bytes(
          g_base64_encode(reinterpret_cast<const guchar *>(user.name.data()), user.name.size()));
      json.key("name_base64").value(bytes.get());
    }
    json.key("level").value(stored_level_name(user.bits)).end_object();
  }
  json.end_array()
      .key("access_control")
      .value(users.size() > 0 || wssecurity_uh_root_pwd_set() != FALSE);
  json.end_object();
  env.out().document(json);

  if (users.empty()) {
    env.out().line(wssecurity_uh_root_pwd_set() != FALSE
                       ? "No users. The root password is set, so the access policy applies."
                       : "No users. The root password is not set either: access control is off.");
    return kExitOk;
  }
  // Columns by the characters a name shows as.
  const auto shown_width = [](const std::string &name) {
    const std::string shown = printable(name);
    return static_cast<std::size_t>(g_utf8_strlen(shown.c_str(), static_cast<gssize>(shown.size())));
  };
  std::size_t width = 4;
  for (const auto &user : users) width = std::max(width, shown_width(user.name));
  env.out().line(std::to_string(users.size()) + (users.size() == 1 ? " user:" : " users:"));
  for (const auto &user : users) {
    std::string row = "  " + user.name;
    row.append(width - shown_width(user.name) + 2, ' ');
    env.out().line(row + std::string(stored_level_name(user.bits)));
  }
  return kExitOk;
}

int run_user_add(Environment &env, const std::string &name, std::string_view level_text,
                 const Secret &password) {
  const auto level = parse_level(level_text);
  if (!level)
    return env.out().usage_failure(
        "unknown level '" + std::string(level_text) + "': use Administrator, Operator or User",
        "user");
  if (!env.start_library() || !env.ensure_bus()) return kExitFailed;
  add_log_secret(password.text());
  const std::string step = "user add " + name;

  GHashTable *request = new_request();
  add_record(request, new_record(name, &password.text(), level->onvif));
  const gint code = wssecurity_uh_create_users(request);
  if (code != WSSECURITY_UH_OK)
    return env.out().status_failure(step, code, change_advice(env, code, name, &password.text()));

  GHashTable *change = new_request();
  add_record(change, new_record(name, &password.text(), static_cast<gint32>(level->bit)));
  if (const int failed = persist(env, step, WSSECURITY_UH_CHANGE_CREATE, change, name))
    return failed;
  return report_change(env, "Added", {name}, level->name);
}

int run_user_set(Environment &env, const std::string &name,
                 std::optional<std::string_view> level_text, const Secret *password) {
  std::optional<Level> level;
  if (level_text) {
    level = parse_level(*level_text);
    if (!level)
      return env.out().usage_failure(
          "unknown level '" + std::string(*level_text) + "': use Administrator, Operator or User",
          "user");
  }
  if (!env.start_library() || !env.ensure_bus()) return kExitFailed;
  const std::string step = "user set " + name;

  gint32 onvif = WSSECURITY_UH_ONVIF_LEVEL_UNSET;
  if (level) {
    onvif = level->onvif;
  } else if (user_exists(name)) {
    onvif =
        wssecurity_uh_convert_user_level_from_internal(wssecurity_uh_get_user_level(name.c_str()));
  }
  // Keeping the password: the daemon reads the stored one back through the password check.
  Secret kept;
  if (password == nullptr) {
    std::string stored;
    PasswordCopy copy{&stored};
    wssecurity_uh_password_check check{copy_password, &copy};
    wssecurity_uh_validate_password(&check, name.c_str());
    kept = Secret(std::move(stored));
    password = &kept;
  }
  add_log_secret(password->text());

  GHashTable *request = new_request();
  add_record(request, new_record(name, &password->text(), onvif));
  const gint code = wssecurity_uh_set_users(request);
  if (code != WSSECURITY_UH_OK)
    return env.out().status_failure(step, code, change_advice(env, code, name, &password->text()));

  const gint32 bits = wssecurity_uh_get_user_level(name.c_str());
  GHashTable *change = new_request();
  add_record(change, new_record(name, &password->text(), bits));
  if (const int failed = persist(env, step, WSSECURITY_UH_CHANGE_SET, change, name)) return failed;
  return report_change(env, "Changed", {name}, stored_level_name(bits));
}

int run_user_delete(Environment &env, const std::vector<std::string> &given) {
  // A request table holds each name once.
  std::vector<std::string> names;
  for (const auto &name : given)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  if (!env.start_library() || !env.ensure_bus()) return kExitFailed;
  std::string step = "user delete";
  for (const auto &name : names) step += " " + name;

  GHashTable *request = new_request();
  for (const auto &name : names)
    add_record(request, new_record(name, nullptr, WSSECURITY_UH_ONVIF_LEVEL_UNSET));
  const gint code = wssecurity_uh_delete_users(request);
  if (code != WSSECURITY_UH_OK) {
    std::string missing;
    for (const auto &name : names)
      if (code == WSSECURITY_UH_ERROR_INVALID_ARGUMENT ? !is_utf8(name) : !user_exists(name)) missing = name;
    return env.out().status_failure(
        step, code, change_advice(env, code, missing.empty() ? names.front() : missing));
  }

  GHashTable *change = new_request();
  for (const auto &name : names) add_record(change, new_record(name, nullptr, 0));
  if (const int failed = persist(env, step, WSSECURITY_UH_CHANGE_DELETE, change, names.front()))
    return failed;
  return report_change(env, "Deleted", names, std::nullopt);
}

}  // namespace wsuh::sandbox
