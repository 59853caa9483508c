// SPDX-License-Identifier: MIT
#include "tests/fuzz/properties.h"

#include <glib/gstdio.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "common/hash_table.h"
#include "common/locks.h"
#include "policy/namespace_table.h"
#include "policy/policy_file.h"
#include "policy/policy_store.h"
#include "tools/host-standin/host_standin.h"
#include "users/users_file.h"

namespace wsuh::fuzz {
namespace {

std::string as_text(std::string_view input) { return std::string(input.substr(0, input.find('\0'))); }

// The table frees its records but not its keys: a key has to be the username pointer inside its
// record, which check_records verifies.
GUniquePtr<GHashTable> new_users_table() {
  return GUniquePtr<GHashTable>(g_hash_table_new_full(
      g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info)));
}

std::string check_records(GHashTable *users) {
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, users);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto *user = static_cast<const wssecurity_uh_user_info *>(value);
    if (user->username == nullptr || user->password == nullptr) return "a record without name or password";
    // Compares pointers, not text. An equal name in memory of its own fails too, since the table
    // has no destroy function for keys.
    if (key != user->username) return "a key that is not the record's own name";
    if (user->level != 0 && user->level != WSSECURITY_UH_LEVEL_VIEWER &&
        user->level != WSSECURITY_UH_LEVEL_OPERATOR && user->level != WSSECURITY_UH_LEVEL_ADMIN)
      return "a stored level of " + std::to_string(user->level);
  }
  return "";
}

// Every serialized line splits into exactly three fields and reads as a user line.
std::string check_lines(const GString *buffer, guint users) {
  // An empty buffer gives 0 lines, which is right for an empty table.
  guint lines = 0;
  for (std::string_view rest(buffer->str, buffer->len); !rest.empty(); ++lines) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return "a serialized line without its line feed";
    const std::string_view line = rest.substr(0, end);
    // Two colons make three fields, as in a:b:c. A colon let through inside a name or password
    // would move the fields after it.
    if (std::count(line.begin(), line.end(), ':') != 2) return "a serialized line without three fields";
    if (line.find('\r') != std::string_view::npos) return "a carriage return in a serialized line";
    if (!line.empty() && line[0] == '#') return "a serialized line that reads as a comment";
    // Drops the line together with its line feed, so the loop ends exactly when the last line feed
    // was the last byte.
    rest.remove_prefix(end + 1);
  }
  return lines == users ? "" : "a serialized user count that differs from the table";
}

bool is_base64_alphabet(char c) {
  return g_ascii_isalnum(c) || c == '+' || c == '/';
}

// Expects canonical base64 without line breaks, and a null result for the empty text.
std::string check_encoding(const std::string &text, const gchar *encoded) {
  if (text.empty()) return encoded == nullptr ? "" : "the empty text encoded to something";
  if (encoded == nullptr) return "a text encoded to nothing";
  const std::size_t length = strlen(encoded);
  // Every started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8, and 3
  // bytes give 4.
  if (length != (text.size() + 2) / 3 * 4) return "an encoding of the wrong length";
  // The number of closing equals signs: 4 bytes leave a remainder of 1 and need 2, while 3 bytes
  // leave none, where the outer remainder turns 3 into 0.
  const std::size_t fill = (3 - text.size() % 3) % 3;
  for (std::size_t i = 0; i < length; ++i) {
    const bool in_fill = i >= length - fill;
    // An equals sign is required in the fill and refused before it, so padding in the middle fails
    // as well.
    if (in_fill ? encoded[i] != '=' : !is_base64_alphabet(encoded[i])) return "an encoding outside the alphabet";
  }
  GUniquePtr<gchar> decoded(wssecurity_uh_base64_decode(encoded));
  if (decoded == nullptr || text != decoded.get()) return "an encoding that does not decode to its text";
  return "";
}

// GLib's decoder, cut at the first NUL byte as the library's result is.
std::string check_decoding(const std::string &text) {
  gsize length = 0;
  GUniquePtr<gchar> reference(reinterpret_cast<gchar *>(g_base64_decode(text.c_str(), &length)));
  // Decoded bytes may hold a NUL anywhere. AAAA decodes to three zero bytes, so the expected text
  // is empty and the library has to answer null.
  const std::string expected = as_text(std::string_view(reference.get(), length));
  GUniquePtr<gchar> decoded(wssecurity_uh_base64_decode(text.c_str()));
  if (expected.empty()) return decoded == nullptr ? "" : "a decoding to nothing that gave a text";
  if (decoded == nullptr || expected != decoded.get()) return "a decoding that differs from GLib's";
  return "";
}

// The expected answer for a group name, matched exactly and with case; 0 stands for no level.
gint32 group_level(const std::string &name) {
  if (name == "admin") return WSSECURITY_UH_LEVEL_ADMIN;
  if (name == "operator") return WSSECURITY_UH_LEVEL_OPERATOR;
  if (name == "viewer") return WSSECURITY_UH_LEVEL_VIEWER;
  return 0;
}

// Reads all five slots whatever the count, so levels must point to at least five. With a count of
// 1, slot 0 holds one of the three levels and slots 1 to 4 hold 0.
std::string check_levels(const gint32 *levels, gint32 count) {
  constexpr gint32 kSlots = 5;
  if (count < 0 || count > kSlots) return "a level count of " + std::to_string(count);
  for (gint32 i = 0; i < kSlots; ++i) {
    const gint32 level = levels[i];
    const bool valid = i < count ? level == WSSECURITY_UH_LEVEL_ADMIN || level == WSSECURITY_UH_LEVEL_OPERATOR ||
                                       level == WSSECURITY_UH_LEVEL_VIEWER
                                 : level == 0;
    if (!valid) return "level slot " + std::to_string(i) + " holds " + std::to_string(level);
  }
  return "";
}

std::string check_group_mapping(const std::string &name) {
  gint32 *levels = nullptr;
  // Starts out of range, so a call that answers 0 without writing the count fails in check_levels.
  gint32 count = -1;
  if (wssecurity_uh_map_tarel_group_to_onvif_group(name.c_str(), &levels, &count) != 0) return "group mapping failed";
  GUniquePtr<gchar> owner(reinterpret_cast<gchar *>(levels));
  if (std::string problem = check_levels(levels, count); !problem.empty()) return "group mapping: " + problem;
  const gint32 expected = group_level(name);
  // A name outside the three groups is still mapped with success, but to a count of 0; viewer
  // gives a count of 1 and the viewer level in slot 0.
  if (count != (expected != 0 ? 1 : 0) || (count == 1 && levels[0] != expected)) return "group mapping of the wrong level";
  return "";
}

std::string check_account_mapping(const std::string &name) {
  // The out-parameters start with values that can be recognised afterwards: the address of a local
  // and -7. A failed call must leave both as they are.
  gint32 untouched = 0;
  gint32 *levels = &untouched;
  gint32 count = -7;
  const gint result = wssecurity_uh_map_tarel_user_to_onvif_group(name.c_str(), &levels, &count);
  const bool known = getpwnam(name.c_str()) != nullptr;
  if (result == -1) {
    if (levels != &untouched || count != -7) return "a failed account mapping wrote its out-parameters";
    return known ? "a known account that was not mapped" : "";
  }
  if (result != 0) return "an account mapping result of " + std::to_string(result);
  // Takes ownership only after a result of 0. On failure levels still points to the local on the
  // stack, which must not be freed.
  GUniquePtr<gchar> owner(reinterpret_cast<gchar *>(levels));
  if (!known) return "an unknown account that was mapped";
  if (std::string problem = check_levels(levels, count); !problem.empty()) return "account mapping: " + problem;
  return "";
}

constexpr char kTransferPolicy[] =
    "[http://www.onvif.org/ver10/media/wsdl]\n"
    "GetSnapshotUri=e\n"
    "GetStreamUri=e\n"
    "GetProfiles=f\n"
    "[UpdateBehavior]\n"
    "NewOperations=NO_ACCESS\n";
// The names under which the policy's operations are looked up, with trt for the media section.
// This list and kTransferKeys have to change together with kTransferPolicy, since the file is
// checked for exactly these keys.
constexpr const char *kTransferOperations[] = {"trt:GetSnapshotUri", "trt:GetStreamUri", "trt:GetProfiles"};
constexpr const char *kTransferKeys[] = {"trt:GetSnapshotUri", "trt:GetStreamUri", "trt:GetProfiles",
                                         "update:NewOperations"};

std::string read_file(const char *path) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, nullptr)) return "<unreadable>";
  // Built with the length, so that bytes after a NUL take part in comparisons.
  std::string text(contents, length);
  g_free(contents);
  return text;
}

void reset_policy_device() {
  // The order matters: the old state goes first, and both files are in place before init reads
  // them. They hold the same text, so the current policy lacks no key of the default.
  wssecurity_uh_cleanup();
  host_standin::reset();
  host_standin::set_parameter("root.System.RootPwdSet", "yes");
  for (const auto path : {DevicePath::current_policy, DevicePath::default_policy})
    g_file_set_contents(device_path(path), kTransferPolicy, -1, nullptr);
  wssecurity_uh_init();
}

// The levels the policy in force answers for the known operations.
std::string operation_levels() {
  std::string levels;
  // The space keeps neighbouring levels apart: 1 and 5 give a different text from 15.
  for (const char *operation : kTransferOperations)
    levels += std::to_string(wssecurity_uh_get_operation_level(operation)) + " ";
  return levels;
}

// The policy file loads, with exactly the known keys, its rules matching the levels
// in force.
std::string check_policy_file(const char *path) {
  GUniquePtr<GHashTable> loaded(wssecurity_uh_load_policy_file(path));
  if (!loaded) return "the policy file does not load";
  // The same number of keys, and each known key present, together mean that no other key got in.
  if (g_hash_table_size(loaded.get()) != G_N_ELEMENTS(kTransferKeys)) return "the policy file gained or lost keys";
  for (const char *key : kTransferKeys)
    if (!g_hash_table_contains(loaded.get(), key)) return std::string("the policy file lost ") + key;
  for (const char *operation : kTransferOperations) {
    // The lookup finds a rule because the loop before has already answered for a missing key; keep
    // that order.
    const auto *rule = static_cast<const wssecurity_uh_access_rule *>(g_hash_table_lookup(loaded.get(), operation));
    const guint64 in_force = wssecurity_uh_get_operation_level(operation);
    if (in_force > 15) return std::string("a level above 15 for ") + operation;
    if (rule->levels != in_force) return std::string("the file and the policy in force differ for ") + operation;
  }
  return "";
}

// What get hands out is the file on disk.
std::string check_get(const char *path) {
  gchar *policy = nullptr;
  if (wssecurity_uh_get_access_policy(&policy) != WSSECURITY_UH_OK) return "get does not answer 0";
  GUniquePtr<gchar> owner(policy);
  // Encodes up to the first NUL. A file without text encodes to null, which g_strcmp0 can compare.
  GUniquePtr<gchar> expected(wssecurity_uh_base64_encode(read_file(path).c_str()));
  return g_strcmp0(policy, expected.get()) == 0 ? "" : "get hands out something else than the file";
}

// How a table is compared with the one it was written from: a key file keeps a value's
// trailing carriage return only on a last line without its line feed, so a setting that
// came from one reads back without it once written.
enum class Compared { as_held, as_written };

// A policy table holds two kinds of value, and the key tells which: text for an update key, an
// access rule for the rest. Rules are compared as whole structs, byte by byte.
bool same_value(const char *key, gconstpointer got, gconstpointer expected, Compared how) {
  if (!is_update_key(key)) return memcmp(got, expected, sizeof(wssecurity_uh_access_rule)) == 0;
  std::string_view want = static_cast<const gchar *>(expected);
  // One carriage return comes off the expected side only: NO_ACCESS followed by one matches a
  // plain NO_ACCESS read back.
  if (how == Compared::as_written && !want.empty() && want.back() == '\r') want.remove_suffix(1);
  return want == static_cast<const gchar *>(got);
}

// What differs between two policy tables (nullptr for none), or "".
std::string table_difference(GHashTable *got, GHashTable *expected, Compared how = Compared::as_held) {
  if (got == nullptr || expected == nullptr) return got == expected ? "" : "a policy where none was due, or none";
  // With equal sizes, finding every expected key in got is enough; a second walk for extra keys is
  // not needed.
  if (g_hash_table_size(got) != g_hash_table_size(expected)) return "another number of keys";
  for (auto [name, value] : entries<const void>(expected)) {
    gpointer found = nullptr;
    if (!g_hash_table_lookup_extended(got, name, nullptr, &found)) return std::string("no ") + name;
    if (!same_value(name, found, value, how)) return std::string("another value for ") + name;
  }
  return "";
}

std::string check_levels_in_range(GHashTable *policy) {
  for (auto [key, value] : entries<const void>(policy)) {
    // A setting's value is text, so reading it as an access rule would be wrong.
    if (is_update_key(key)) continue;
    if (static_cast<const wssecurity_uh_access_rule *>(value)->levels > 15)
      return std::string("a level above 15 for ") + key;
  }
  return "";
}

// The policy an init must put in force, from the two files as the loader reads them
// alone: the defaults completed from the current file's values.
GUniquePtr<GHashTable> completed(GHashTable *current, GHashTable *defaults) {
  GUniquePtr<GHashTable> expected(wssecurity_uh_new_policy_table());
  // Only the current file's setting decides, not the default's; when it is missing, the lookup
  // gives null and no_access is false.
  const auto *setting = static_cast<const gchar *>(g_hash_table_lookup(current, "update:NewOperations"));
  const bool no_access = g_strcmp0(setting, "NO_ACCESS") == 0;
  // Walks the defaults, so keys found only in the current file drop out. With defaults A=f and B=8
  // and a current file of A=4, the result is A=4 and B=8; under NO_ACCESS in the current file, B
  // gets level 0 instead.
  for (auto [name, value] : entries<const void>(defaults)) {
    gpointer own = nullptr;
    const bool in_current = g_hash_table_lookup_extended(current, name, nullptr, &own);
    gpointer copy = nullptr;
    if (is_update_key(name))
      copy = g_strdup(static_cast<const gchar *>(in_current ? own : value));
    else if (in_current || !no_access)
      copy = g_memdup2(in_current ? own : value, sizeof(wssecurity_uh_access_rule));
    else
      copy = wssecurity_uh_new_access_rule(0);
    // Keys and values are copies, because the expected table is freed apart from the two it was
    // made from.
    g_hash_table_insert(expected.get(), g_strdup(name), copy);
  }
  return expected;
}

std::optional<std::string> read_if_there(const char *path) {
  // Keeps an absent file apart from an empty one; init and get are held to different answers for
  // the two.
  if (!g_file_test(path, G_FILE_TEST_EXISTS)) return std::nullopt;
  return read_file(path);
}

void write_or_remove(const char *path, const std::optional<std::string> &contents) {
  // Without contents the file is removed, or the one from an earlier input would still be read.
  // With contents the size is passed, so NUL bytes reach the disk.
  if (contents)
    g_file_set_contents(path, contents->data(), static_cast<gssize>(contents->size()), nullptr);
  else
    g_unlink(path);
}

// The current policy file as wssecurity_uh_get_access_policy must hand it out.
std::string check_handed_out(const std::optional<std::string> &file) {
  gchar *policy = nullptr;
  const gint result = wssecurity_uh_get_access_policy(&policy);
  GUniquePtr<gchar> owner(policy);
  if (!file) return result == WSSECURITY_UH_ERROR_POLICY_NOT_FOUND ? "" : "get found a policy file that is not there";
  const std::string text = as_text(*file);
  // A file that is empty or begins with a NUL has no text to hand out, and any answer but OK will
  // do.
  if (text.empty()) return result != WSSECURITY_UH_OK ? "" : "get handed out a file without text";
  if (result != WSSECURITY_UH_OK) return "get answered " + std::to_string(result);
  GUniquePtr<gchar> expected(wssecurity_uh_base64_encode(text.c_str()));
  return g_strcmp0(policy, expected.get()) == 0 ? "" : "get hands out something else than the file";
}

std::string check_policy_in_force(GHashTable *expected) {
  // Held until the return, because the table in force is compared in place and not copied.
  MutexLock lock(policy_lock());
  if (std::string problem = check_levels_in_range(current_policy()); !problem.empty()) return problem;
  if (std::string problem = table_difference(current_policy(), expected); !problem.empty())
    return "the policy in force: " + problem;
  return "";
}

}  // namespace

std::string users_file_round_trip(std::string_view input) {
  const std::string text = as_text(input);
  auto users = new_users_table();
  wssecurity_uh_parse_users(users.get(), text.c_str());
  // Comes before serializing and comparing, which rely on each record having a name and a
  // password.
  if (std::string problem = check_records(users.get()); !problem.empty()) return problem;

  GUniquePtr<GString> buffer(g_string_new(nullptr));
  wssecurity_uh_serialize_users(buffer.get(), users.get());
  if (std::string problem = check_lines(buffer.get(), g_hash_table_size(users.get())); !problem.empty())
    return problem;

  // A fresh table, so that a user missing from the serialized text cannot be found as a leftover.
  auto again = new_users_table();
  wssecurity_uh_parse_users(again.get(), buffer->str);
  if (g_hash_table_size(again.get()) != g_hash_table_size(users.get())) return "a different user count read back";
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, users.get());
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    const auto *user = static_cast<const wssecurity_uh_user_info *>(value);
    const auto *read = static_cast<const wssecurity_uh_user_info *>(g_hash_table_lookup(again.get(), user->username));
    if (read == nullptr) return "a user lost when read back";
    if (strcmp(read->password, user->password) != 0 || read->level != user->level)
      return "a user changed when read back";
  }
  return "";
}

std::string base64_round_trip(std::string_view input) {
  const std::string text = as_text(input);
  GUniquePtr<gchar> encoded(wssecurity_uh_base64_encode(text.c_str()));
  if (std::string problem = check_encoding(text, encoded.get()); !problem.empty()) return problem;
  // The same text now serves as the encoded side, mostly not valid base64, to compare how both
  // decoders treat it.
  return check_decoding(text);
}

std::string account_mapping(std::string_view input) {
  const std::string name = as_text(input);
  if (std::string problem = check_group_mapping(name); !problem.empty()) return problem;
  return check_account_mapping(name);
}

std::string policy_transfer(std::string_view input) {
  reset_policy_device();
  const char *path = device_path(DevicePath::current_policy);
  // Taken after the reset and before the upload, as the state a refused upload has to leave
  // behind.
  const std::string file_before = read_file(path);
  const std::string levels_before = operation_levels();
  // GLib encodes all the bytes of the input, NULs included, so the upload can carry a policy with
  // a NUL inside.
  GUniquePtr<gchar> upload(g_base64_encode(reinterpret_cast<const guchar *>(input.data()), input.size()));
  const gint result = wssecurity_uh_set_access_policy(upload.get());
  if (result == WSSECURITY_UH_ERROR_INVALID_POLICY) {
    if (read_file(path) != file_before) return "a refused upload changed the policy file";
    if (operation_levels() != levels_before) return "a refused upload changed the policy in force";
    return check_get(path);
  }
  if (result != WSSECURITY_UH_OK) return "the upload answered " + std::to_string(result);
  if (std::string problem = check_policy_file(path); !problem.empty()) return problem;
  return check_get(path);
}

}  // namespace wsuh::fuzz

namespace wsuh::fuzz {

std::string policy_files_at_init(std::string_view input) {
  // Only the first NUL splits: A, NUL, B, NUL, C gives the default A and a current file of B, NUL,
  // C. An input that ends at its first NUL gives a current file that exists but is empty.
  const auto split = input.find('\0');
  const std::string default_file(input.substr(0, split));
  const std::optional<std::string> current_file =
      split == std::string_view::npos ? std::nullopt : std::optional<std::string>(input.substr(split + 1));
  const char *default_path = device_path(DevicePath::default_policy);
  const char *current_path = device_path(DevicePath::current_policy);

  wssecurity_uh_cleanup();
  host_standin::reset();
  host_standin::set_parameter("root.System.RootPwdSet", "yes");
  write_or_remove(default_path, default_file);
  write_or_remove(current_path, current_file);
  // Both tables are loaded before init, which may rewrite the current file and so destroy what the
  // expected policy is worked out from.
  GUniquePtr<GHashTable> defaults(wssecurity_uh_load_policy_file(default_path));
  GUniquePtr<GHashTable> current(current_file ? wssecurity_uh_load_policy_file(current_path) : nullptr);

  wssecurity_uh_init();
  if (read_file(default_path) != default_file) return "init changed the default policy file";
  const std::optional<std::string> file_after = read_if_there(current_path);
  if (!defaults) {
    if (file_after != current_file) return "init changed the current file without a default policy";
    // When neither file gives a policy, both sides are null, and table_difference counts that as
    // equal.
    if (std::string problem = check_policy_in_force(current.get()); !problem.empty()) return problem;
    return check_handed_out(file_after);
  }
  // Without a usable current policy the defaults are expected as they are. The extra reference is
  // there because two owners then hold one table, and each gives up its own.
  GUniquePtr<GHashTable> expected(current ? completed(current.get(), defaults.get())
                                          : GUniquePtr<GHashTable>(g_hash_table_ref(defaults.get())));
  if (std::string problem = check_policy_in_force(expected.get()); !problem.empty()) return problem;
  // False too when the current file is absent or does not load, so a file written by init is
  // required in those cases.
  const bool unchanged = current && table_difference(current.get(), expected.get()).empty();
  if (unchanged) {
    if (file_after != current_file) return "init rewrote a current file that was complete";
  } else {
    // A file that is still missing gives null here, which the comparison reports as a difference.
    GUniquePtr<GHashTable> written(file_after ? wssecurity_uh_load_policy_file(current_path) : nullptr);
    if (std::string problem = table_difference(written.get(), expected.get(), Compared::as_written);
        !problem.empty())
      return "the rewritten current file: " + problem;
  }
  return check_handed_out(file_after);
}

}  // namespace wsuh::fuzz
