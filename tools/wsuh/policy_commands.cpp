// SPDX-License-Identifier: MIT
// policy show / export / import / set, check and url-policy: the access policy through
// the library's transfer and authorization calls, the URL policy it derives.
#include <algorithm>
#include <map>

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tools/host-standin/host_standin.h"
#include "tools/wsuh/commands.h"
#include "tools/wsuh/device.h"
#include "tools/wsuh/levels.h"
#include "tools/wsuh/policy_view.h"

namespace wsuh::sandbox {
namespace {

// Shows, exports, imports and changes the access policy, tests a caller against it, and
// regenerates the URL policy. The run functions start the library, load the policy in force into a
// PolicyView through policy_in_force, and report as text lines and a Json document. Changes go
// back as policy text through upload, and the library does the merging, so an import reads the
// policy again to learn what changed. Whether the rules count at all depends on access_control_on,
// which asks the library afresh on each call: one user or a set root password is enough.
bool access_control_on() {
  return wssecurity_uh_get_users_size() > 0 || wssecurity_uh_root_pwd_set() != FALSE;
}

constexpr std::string_view kAccessControlOff =
    "Access control is off: the device has no users and its root password is not set, so "
    "the library admits every caller whatever the rules say.";

// Pads on the right and never cuts: text of `width` bytes or more comes back whole and pushes the
// later columns along. With width 4, "e" gains three spaces.
std::string padded(std::string_view text, std::size_t width) {
  std::string cell(text);
  if (cell.size() < width) cell.append(width - cell.size(), ' ');
  return cell;
}

// Turns a status of the library into the hint printed beside it. Codes without a case of their own
// fall to the default, which points at the library's own messages, so a new status still gets a
// sentence.
std::string policy_advice(int code) {
  switch (code) {
    case WSSECURITY_UH_ERROR_POLICY_NOT_FOUND:
      return "the device has no current access policy; lay it out again with wsuh init --force";
    case WSSECURITY_UH_ERROR_INVALID_POLICY:
      return "the policy is not valid (the library's messages above say why); the policy in "
             "force is unchanged";
    case WSSECURITY_UH_ERROR_NO_SPACE:
      return "no space left to save the policy; the policy in force is unchanged";
    case WSSECURITY_UH_ERROR_MISSING_ARGUMENT:
      return "no policy text given";
    default:
      return "the policy file could not be read or saved (see the library's messages above)";
  }
}

// The policy in force, or a printed failure.
bool policy_in_force(Environment &env, const std::string &step, PolicyView &view, int &exit_code) {
  // `exit_code` is written on failure alone, so callers start it at kExitOk and return it as it
  // stands when this answers false.
  const int code = read_policy(view);
  if (code == WSSECURITY_UH_OK) return true;
  exit_code = env.out().status_failure(step, code, policy_advice(code));
  return false;
}

// Services of the default policy come first, in that file's order; those found in `view` alone
// follow in the order of its sorted rules. A listed service may have no rule in the view, so
// callers must cope with an empty one.
std::vector<std::string> services_in_order(const PolicyView &view, const AccessClasses &classes) {
  std::vector<std::string> order;
  for (const auto &prefix : classes.service_order) order.push_back(prefix);
  for (const auto &rule : view.rules)
    if (std::find(order.begin(), order.end(), rule.prefix) == order.end())
      order.push_back(rule.prefix);
  return order;
}

std::string cell(guint32 mask, guint32 bit) { return (mask & bit) != 0 ? "yes" : "-"; }

// Gives the class name, plus its default mask where the rule departs from it. A READ_MEDIA rule
// set to 0x8 gets the note with the default 0xe; one still at 0xe gets the bare name. Operations
// without a class in the default policy get an empty note.
std::string class_note(const Rule &rule, const AccessClasses &classes) {
  const auto found = classes.of_key.find(rule.key);
  if (found == classes.of_key.end()) return "";
  std::string note(found->second);
  if (const auto mask = class_mask(found->second); mask && *mask != rule.mask)
    note += " (its default: " + mask_text(*mask) + ")";
  return note;
}

// Uploads a policy text the way the daemon hands one on: as base64.
gint upload(const std::string &text) {
  // The size is passed explicitly, so the text is encoded in full even if it holds a NUL byte. The
  // encoded copy is released when this returns, after the library's call is over.
  GUniquePtr<gchar> encoded(
      g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size()));
  return wssecurity_uh_set_access_policy(encoded.get());
}

// Reports masks that differ between two readings of the policy, both as text and as the "changed"
// array. The caller must have an object open in `json`, since this adds a key to it and leaves it
// open.
void print_changes(Environment &env, const PolicyView &before, const PolicyView &after,
                   Json &json) {
  json.key("changed").begin_array();
  int changed = 0;
  for (const auto &rule : after.rules) {
    const Rule *old = before.find(rule.key);
    // A rule without a counterpart in `before` has no old mask to show and is passed over, as is
    // one whose mask stayed the same. Rules that exist in `before` alone are not visited.
    if (old == nullptr || old->mask == rule.mask) continue;
    ++changed;
    json.begin_object().key("operation").value(rule.key).key("from").value(old->mask);
    json.key("to").value(rule.mask).key("levels").strings(mask_names(rule.mask)).end_object();
    env.out().line("  " + rule.key + ": " + mask_text(old->mask) + " -> " + mask_text(rule.mask) +
                   " (" + describe_mask(rule.mask) + ")");
  }
  json.end_array();
  if (changed == 0) env.out().line("  No rule changed.");
}

// A service's rules as a table, with each rule's access class and, where the rule departs
// from it, the class's own mask.
void print_service(const Output &out, const std::string &prefix,
                   const std::vector<const Rule *> &rules, const AccessClasses &classes) {
  // Nine is the length of the heading "Operation", so the column never gets narrower than its
  // title. A service whose longest name is GetSnapshotUri gets a width of 14. The fixed widths
  // further down are likewise the lengths of their headings.
  std::size_t width = 9;
  for (const Rule *rule : rules) width = std::max(width, rule->name.size());
  out.line("");
  out.line(prefix + "  " + service_namespace(prefix));
  out.line("  " + padded("Operation", width) +
           "  Mask  Administrator  Operator  User  Anonymous  Access class");
  for (const Rule *rule : rules)
    out.line("  " + padded(rule->name, width) + "  " + padded(mask_text(rule->mask), 4) + "  " +
             padded(cell(rule->mask, WSSECURITY_UH_LEVEL_ADMIN), 13) + "  " +
             padded(cell(rule->mask, WSSECURITY_UH_LEVEL_OPERATOR), 8) + "  " +
             padded(cell(rule->mask, WSSECURITY_UH_LEVEL_VIEWER), 4) + "  " +
             padded(cell(rule->mask, WSSECURITY_UH_LEVEL_ANONYMOUS), 9) + "  " +
             class_note(*rule, classes));
}

// A service's rules as one object of the document; the masks, their level lists and the
// class names, which the rules repeat, shared.
void add_service(Json &json, SharedJson &shared, const std::string &prefix,
                 const std::vector<const Rule *> &rules, const AccessClasses &classes) {
  json.begin_object().key("prefix").value(prefix).key("namespace").value(service_namespace(prefix));
  json.key("operations").begin_array();
  for (const Rule *rule : rules) {
    // An operation the default policy gives no class still gets a "class" entry, with empty text,
    // so the objects keep the same keys.
    const auto found = classes.of_key.find(rule->key);
    json.begin_object().key("name").value(rule->name).key("key").value(rule->key);
    json.key("mask").value(shared.number(rule->mask));
    // The level list is handed over as a function beside the mask it depends on: equal masks have
    // equal lists, so the mask can serve as the key for sharing.
    json.key("levels").value(shared.strings(rule->mask, [rule] { return mask_names(rule->mask); }));
    json.key("class").value(shared.text(found != classes.of_key.end() ? found->second : ""));
    json.end_object();
  }
  json.end_array().end_object();
}

}  // namespace

// `operations` filters by full key, such as trt:GetSnapshotUri; a bare operation name matches
// nothing here. An empty list means no filter, and the service filter applies on top of it.
int run_policy_show(Environment &env, std::optional<std::string_view> service,
                    const std::vector<std::string> &operations) {
  std::optional<std::string> only;
  if (service) {
    // The service is resolved before the library is started, so an unknown name ends as a usage
    // failure without touching the device's policy.
    only = resolve_service(*service);
    if (!only)
      return env.out().usage_failure(
          "unknown service '" + std::string(*service) +
              "': name it by prefix (tds, trt, tptz, timg, tev, wsnt, tan), "
              "namespace, or short name (device, media, ptz, ...)",
          "policy");
  }
  if (!env.start_library()) return kExitFailed;
  PolicyView view;
  int exit_code = kExitOk;
  if (!policy_in_force(env, "policy show", view, exit_code)) return exit_code;
  // If the default policy cannot be read, the classes come back empty: the table then lacks class
  // notes and the services follow the view's own order.
  const AccessClasses classes = read_access_classes(env.path(DevicePath::default_policy));
  const bool on = access_control_on();
  const bool as_json = env.out().json();

  Json json(as_json);
  SharedJson shared;
  json.begin_object().key("ok").value(true).key("access_control").value(on);
  json.key("services").begin_array();
  env.out().line("Access policy in force (" + env.path(DevicePath::current_policy) + "):");
  if (!on) env.out().line(std::string(kAccessControlOff));
  bool shown = false;
  for (const auto &prefix : services_in_order(view, classes)) {
    if (only && prefix != *only) continue;
    // These point into view.rules, which must not change while they are in use. They keep the
    // view's sorting by operation name.
    std::vector<const Rule *> rules;
    for (const auto &rule : view.rules)
      if (rule.prefix == prefix &&
          (operations.empty() ||
           std::find(operations.begin(), operations.end(), rule.key) != operations.end()))
        rules.push_back(&rule);
    // Skips services that the filter emptied, or that the default policy lists but the policy in
    // force has no rules for, so no bare heading is printed.
    if (rules.empty()) continue;
    shown = true;
    if (as_json)
      add_service(json, shared, prefix, rules, classes);
    else
      print_service(env.out(), prefix, rules, classes);
  }
  json.end_array().key("settings").begin_object();
  for (const auto &[name, value] : view.settings) json.key(name).value(value);
  json.end_object().end_object();
  if (!shown && only) env.out().line("The policy has no operations of " + *only + ".");
  // The text leaves the settings out when particular operations were asked for, while the document
  // above carries them regardless of the filter.
  if (operations.empty() && !view.settings.empty()) {
    env.out().line("");
    for (const auto &[name, value] : view.settings)
      env.out().line("Setting " + name + " = " + value);
  }
  env.out().document(json);
  return kExitOk;
}

int run_policy_export(Environment &env, const std::string &file) {
  if (!env.start_library()) return kExitFailed;
  PolicyView view;
  int exit_code = kExitOk;
  if (!policy_in_force(env, "policy export", view, exit_code)) return exit_code;
  Json json(env.out().json());
  json.begin_object().key("ok").value(true).key("file").value(file);
  // A file name of "-" means standard output. In JSON mode the policy text becomes a string inside
  // the document, because printing it raw would leave output that does not parse as JSON.
  if (file == "-") {
    if (env.out().json()) {
      json.key("policy").value(view.text).end_object();
      env.out().document(json);
    } else {
      print_stdout(view.text);
    }
    return kExitOk;
  }
  GUniquePtr<GError> error;
  // GLib writes a temporary file and renames it into place, so a failed export does not leave a
  // half-written file under the given name. The explicit size keeps GLib from measuring the text
  // up to its first NUL byte.
  if (!g_file_set_contents(file.c_str(), view.text.data(), static_cast<gssize>(view.text.size()),
                           out(error)))
    return env.out().failure("policy export", error->message);
  json.key("rules").value(static_cast<long long>(view.rules.size())).end_object();
  env.out().document(json);
  env.out().line("Exported the access policy in force (" + std::to_string(view.rules.size()) +
                 " rules) to " + file + ". Edit it, then: wsuh policy import " + file);
  return kExitOk;
}

int run_policy_import(Environment &env, const std::string &file) {
  GUniquePtr<gchar> text;
  gsize length = 0;
  GUniquePtr<GError> error;
  // Reading the file comes first, so a wrong path is reported before the library is started or
  // anything is changed.
  if (!g_file_get_contents(file.c_str(), out(text), &length, out(error)))
    return env.out().failure("policy import", error->message);
  if (!env.start_library()) return kExitFailed;
  PolicyView before;
  int exit_code = kExitOk;
  // The old policy has to be read before the upload, since the upload replaces it and both the
  // list of changes and the list of ignored operations are measured against it.
  if (!policy_in_force(env, "policy import", before, exit_code)) return exit_code;

  // Built with the length GLib reported, so that a NUL byte in the file does not shorten what is
  // uploaded and parsed below.
  const std::string upload_text(text.get(), length);
  const gint code = upload(upload_text);
  if (code != WSSECURITY_UH_OK)
    return env.out().status_failure("policy import " + file, code, policy_advice(code));
  // Read back rather than worked out from the file, because the library merges the upload and its
  // result may differ from the text. The import has already taken effect here, so a failure at
  // this point does not undo it.
  PolicyView after;
  if (!policy_in_force(env, "policy import", after, exit_code)) return exit_code;

  Json json(env.out().json());
  json.begin_object().key("ok").value(true).key("file").value(file);
  env.out().line("Imported " + file +
                 ": the library took the policy and regenerated the URL policy.");
  print_changes(env, before, after, json);
  // What the upload named but the device does not have, the merge left out.
  PolicyView uploaded;
  std::vector<std::string> ignored;
  // The upload is parsed a second time just to collect its keys. Should that fail, the list of
  // ignored operations stays empty and the import still counts as done.
  if (parse_policy_text(upload_text, uploaded))
    for (const auto &rule : uploaded.rules)
      if (before.find(rule.key) == nullptr) ignored.push_back(rule.key);
  json.key("ignored").strings(ignored).end_object();
  if (!ignored.empty()) {
    std::string list;
    for (const auto &key : ignored) list += " " + key;
    env.out().line("  Left out, the device has no such operation:" + list);
  }
  env.out().document(json);
  return kExitOk;
}

int run_policy_set(Environment &env, std::string_view operation, std::string_view levels) {
  // Levels are parsed before the library starts, so a typing error ends as a usage failure with
  // the policy untouched.
  const auto mask = parse_mask(levels);
  if (!mask)
    return env.out().usage_failure(
        "levels '" + std::string(levels) +
            "' are none of: a comma list of Administrator, Operator, User, "
            "Anonymous; none; everyone; one hex digit like e",
        "policy");
  if (!env.start_library()) return kExitFailed;
  PolicyView before;
  int exit_code = kExitOk;
  if (!policy_in_force(env, "policy set", before, exit_code)) return exit_code;
  std::string error;
  const auto key = resolve_operation(before, operation, error);
  if (!key) return env.out().failure("policy set", error);
  // resolve_operation passes a name containing a colon through without looking it up, so
  // trt:NoSuchOperation gets this far and is caught here. The pointer leads into `before`, which
  // must outlive the report below.
  const Rule *old = before.find(*key);
  if (old == nullptr)
    return env.out().failure("policy set",
                             "no operation " + *key +
                                 " in the access policy: the library only changes rules the "
                                 "device has (see wsuh policy show)");

  // One rule, uploaded as the daemon would hand on a client's policy file.
  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  // The group is the service's namespace and the key the bare operation name, not the prefixed
  // form used on the command line. Setting trt:GetSnapshotUri to e gives one line,
  // GetSnapshotUri=e, under the namespace of trt. Other rules are absent from the text and are
  // left to the library's merge.
  g_key_file_set_value(key_file.get(), service_namespace(old->prefix).c_str(), old->name.c_str(),
                       mask_text(*mask).c_str());
  GUniquePtr<gchar> text(g_key_file_to_data(key_file.get(), nullptr, nullptr));
  const gint code = upload(text.get());
  if (code != WSSECURITY_UH_OK)
    return env.out().status_failure("policy set " + *key, code, policy_advice(code));

  // The old mask comes from the reading made before the upload and the new one is the mask asked
  // for; the policy is not read back as it is after an import.
  Json json(env.out().json());
  json.begin_object()
      .key("ok")
      .value(true)
      .key("operation")
      .value(*key)
      .key("from")
      .value(old->mask);
  json.key("to").value(*mask).key("levels").strings(mask_names(*mask)).end_object();
  env.out().document(json);
  env.out().line(*key + ": " + mask_text(old->mask) + " -> " + mask_text(*mask) + " (" +
                 describe_mask(*mask) + "). The URL policy is regenerated.");
  return kExitOk;
}

// Either `level_text` or `user` must be given, since without a user the parsed level is used
// unconditionally. With both, the level must still be a valid one, but the user's stored level
// makes the record.
int run_check(Environment &env, std::string_view operation,
              std::optional<std::string_view> level_text, std::optional<std::string> user) {
  std::optional<Level> level;
  if (level_text) {
    level = parse_level(*level_text);
    if (!level)
      return env.out().usage_failure("unknown level '" + std::string(*level_text) +
                                         "': use Administrator, Operator, User or Anonymous",
                                     "check");
  }
  if (!env.start_library()) return kExitFailed;
  PolicyView view;
  int exit_code = kExitOk;
  if (!policy_in_force(env, "check", view, exit_code)) return exit_code;
  std::string error;
  const auto key = resolve_operation(view, operation, error);
  if (!key) return env.out().failure("check", error);

  // The security record as the daemon fills it: an authenticated user's level bits and
  // qualifier2 1, or the anonymous bit alone.
  wsd_wssecurity_userdata record{};
  std::string caller;
  if (user) {
    // The password check answers 0 without asking when there is no such user.
    wssecurity_uh_password_check probe{[](gpointer, const gchar *) -> gint { return 1; }, nullptr};
    // The probe's callback says yes to whatever it is shown, so no real password is needed and the
    // answer serves purely to tell whether the user exists.
    if (wssecurity_uh_validate_password(&probe, user->c_str()) == 0)
      return env.out().failure("check",
                               "no user " + *user + " on the device (list them with wsuh users)");
    record.levels = static_cast<guint32>(wssecurity_uh_get_user_level(user->c_str()));
    record.qualifier2 = 1;
    caller =
        *user + " (" + std::string(stored_level_name(static_cast<gint32>(record.levels))) + ")";
  } else {
    record.levels = level->bit;
    record.qualifier2 = level->bit == WSSECURITY_UH_LEVEL_ANONYMOUS ? 0 : 1;
    caller = level->bit == WSSECURITY_UH_LEVEL_ANONYMOUS
                 ? "an anonymous caller"
                 : "a caller at level " + std::string(level->name);
  }
  // The access call has no parameter for the caller; the record reaches the library through the
  // host, so it must be in place first.
  host_standin::set_userdata(&record);
  const bool allowed =
      wssecurity_uh_allowed_access(nullptr, key->c_str(), nullptr, nullptr) != FALSE;
  // The host holds a pointer to a local variable, so it is withdrawn before this function returns
  // and the record goes out of scope.
  host_standin::set_userdata(nullptr);

  const bool on = access_control_on();
  const Rule *rule = view.find(*key);
  std::string reason;
  std::string decided_by;
  // The library has already decided; this finds the reason to print. Access control being off is
  // tested first because the rules have no say then, even where one exists for the operation.
  if (!on) {
    decided_by = "access_control_off";
    reason = "access control is off (no users, root password not set)";
  } else if (rule == nullptr) {
    // Reached by a prefixed key that the policy does not hold, since such keys are accepted
    // without a lookup.
    decided_by = "missing_rule";
    reason = *key + " is not in the access policy, and what it does not name is refused";
  } else {
    decided_by = "rule";
    reason = "rule " + rule->key + " = " + mask_text(rule->mask) + " (" +
             describe_mask(rule->mask) + ")";
  }

  Json json(env.out().json());
  json.begin_object()
      .key("ok")
      .value(true)
      .key("operation")
      .value(*key)
      .key("caller")
      .begin_object();
  if (user) json.key("user").value(*user);
  json.key("level").value(user ? stored_level_name(static_cast<gint32>(record.levels))
                               : level->name);
  json.key("record_levels").value(record.levels).key("record_qualifier2").value(record.qualifier2);
  json.end_object().key("allowed").value(allowed).key("decided_by").value(decided_by);
  // The rule is left out of the document while access control is off, as it did not decide the
  // outcome.
  if (rule != nullptr && on)
    json.key("rule")
        .begin_object()
        .key("mask")
        .value(rule->mask)
        .key("levels")
        .strings(mask_names(rule->mask))
        .end_object();
  json.end_object();
  env.out().document(json);
  env.out().line(std::string(allowed ? "allowed: " : "refused: ") + caller +
                 (allowed ? " may run " : " may not run ") + *key + " - " + reason);
  // A refusal is a valid answer, not an error: it is reported in full with "ok" true, and the exit
  // code alone carries the verdict to a script.
  return allowed ? kExitOk : kExitRefused;
}

int run_url_policy(Environment &env) {
  if (!env.start_library()) return kExitFailed;
  PolicyView view;
  int exit_code = kExitOk;
  if (!policy_in_force(env, "url-policy", view, exit_code)) return exit_code;
  // Ties a group of the URL policy file to the operation whose rule governs it and to the label
  // printed for it. `group` and `operation` are used as exact lookup keys.
  struct Row {
    const char *group;
    const char *operation;
    const char *what;
  };
  constexpr Row kRows[] = {{"http/onvif-cgi/jpg/image.cgi", "trt:GetSnapshotUri", "Snapshots"},
                           {"rtsp/onvif-media/media.amp", "trt:GetStreamUri", "Streams"}};
  // The counter is sampled before the regeneration so that a rise shows the host was asked to
  // re-read its configuration: 2 before and 3 after gives true, 2 and 2 gives false.
  const int reloads = host_standin::rtsp_read_config_calls();
  // Must run before the file is loaded below, otherwise the listing would show the result of an
  // earlier generation.
  wssecurity_uh_init_url_policy();
  const bool told = host_standin::rtsp_read_config_calls() > reloads;
  const std::string path = env.path(DevicePath::url_policy);

  GUniquePtr<GKeyFile> key_file(g_key_file_new());
  GUniquePtr<GError> error;
  if (!g_key_file_load_from_file(key_file.get(), path.c_str(), G_KEY_FILE_NONE, out(error)))
    return env.out().failure("url-policy", "the library wrote no readable URL policy at " + path +
                                               ": " + error->message);
  Json json(env.out().json());
  json.begin_object().key("ok").value(true).key("file").value(path).key("host_told").value(told);
  json.key("paths").begin_array();
  env.out().line("URL policy " + path + " (regenerated; the host was told to re-read it):");
  for (const Row &row : kRows) {
    // The mask the generation went by: the rule's, 1 while access control is off.
    const Rule *rule = view.find(row.operation);
    // With access control on, an operation missing from the policy counts as mask 0, that is, no
    // level at all.
    const guint32 mask = !access_control_on() ? 1u : rule != nullptr ? rule->mask : 0u;
    // A missing group or "users" key yields a null list, not an error; the loop then does nothing
    // and the path is shown as open to nobody.
    GUniqueStrv users(
        g_key_file_get_string_list(key_file.get(), row.group, "users", nullptr, nullptr));
    std::vector<std::string> names;
    bool everyone = false;
    for (gchar **user = users.get(); user != nullptr && *user != nullptr; ++user) {
      if (std::string_view(*user) == "*") {
        everyone = true;
      } else if (**user != '\0') {
        // Names are stored encoded in the file. One that does not decode is shown as it stands, so
        // that no entry disappears from the list.
        GUniquePtr<gchar> decoded(keyfile_decode(*user));
        names.emplace_back(decoded ? decoded.get() : *user);
      }
    }
    std::string who = everyone ? "everyone" : "nobody";
    // Listed names take the place of the general word: alice and bob give "alice, bob".
    if (!names.empty()) {
      who.clear();
      for (const auto &name : names) who += (who.empty() ? "" : ", ") + name;
    }
    json.begin_object().key("path").value(row.group).key("operation").value(row.operation);
    json.key("mask").value(mask).key("everyone").value(everyone);
    json.key("users").strings(names).end_object();
    env.out().line("  " + padded(row.what, 10) + padded(row.group, 30) + "from " + row.operation +
                   " (" + mask_text(mask) + "): " + who);
  }
  json.end_array().end_object();
  env.out().document(json);
  return kExitOk;
}

}  // namespace wsuh::sandbox
