// SPDX-License-Identifier: MIT
#include "tests/distribution/requests.h"

#include "tests/support/device_tree.h"

namespace wsuh::test {
namespace {

// Turns short rows of name, password and level into request tables or a users file, and reads the
// library's table back as a map sorted by name. Each record is a heap copy keyed by its own
// address, so a request can hold null or repeated names. The two kinds of request differ in
// ownership: one is freed by the call that receives it, the other frees its records itself.
wssecurity_uh_user_info *make_record(const UserSpec &spec) {
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  user->username = g_strdup(spec.name);
  user->password = g_strdup(spec.password);
  user->level = spec.level;
  return user;
}

template <typename Users>
GHashTable *fill(GHashTable *table, const Users &users) {
  for (const auto &spec : users) {
    wssecurity_uh_user_info *user = make_record(spec);
    g_hash_table_insert(table, user, user);
  }
  return table;
}

GHashTable *new_owning_table() {
  // Only the values get a destroy function. Key and value are the same pointer, so one for the
  // keys as well would free each record twice.
  return g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                               reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info));
}

void collect(const gchar *name, wssecurity_uh_user_info *user, wssecurity_uh_user_visitor *visitor);

struct Collector {
  // Must stay the first member: collect receives a pointer to it and casts that back to the
  // Collector.
  wssecurity_uh_user_visitor visitor{collect, 0, 0};
  UsersSnapshot users;
};

void collect(const gchar *name, wssecurity_uh_user_info *user,
             wssecurity_uh_user_visitor *visitor) {
  // A null password is recorded as an empty one, so snapshots cannot tell the two apart.
  reinterpret_cast<Collector *>(visitor)->users[name] = {
      user->password != nullptr ? user->password : "", user->level};
}

}  // namespace

GHashTable *new_request(std::initializer_list<UserSpec> users) {
  return fill(g_hash_table_new(g_direct_hash, g_direct_equal), users);
}

GHashTable *new_request(const std::vector<UserSpec> &users) {
  return fill(g_hash_table_new(g_direct_hash, g_direct_equal), users);
}

Request borrowed_request(std::initializer_list<UserSpec> users) {
  return Request(fill(new_owning_table(), users));
}

Request borrowed_request(const std::vector<UserSpec> &users) {
  return Request(fill(new_owning_table(), users));
}

std::vector<const wssecurity_uh_user_info *> records(GHashTable *request) {
  std::vector<const wssecurity_uh_user_info *> result;
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, request);
  while (g_hash_table_iter_next(&iter, nullptr, &value))
    result.push_back(static_cast<const wssecurity_uh_user_info *>(value));
  return result;
}

void PrintTo(const StoredUser &user, std::ostream *os) {
  *os << "{\"" << user.password << "\", level " << user.level << "}";
}

UsersSnapshot stored_users() {
  Collector collector;
  wssecurity_uh_get_users(&collector.visitor);
  return collector.users;
}

void load_users(const std::vector<UserSpec> &users) {
  std::string file = "#Version 1.0\n";
  // Name and password must not be null here, since both are turned into strings.
  for (const auto &user : users)
    file += std::string(user.name) + ":" + user.password + ":" + std::to_string(user.level) + "\n";
  DeviceTree::write(DevicePath::users_file, file);
  wssecurity_uh_init();
}

void load_numbered_users(int n) {
  // Owns the texts that the specs point to. It is filled completely first, because growing it
  // could move the strings and leave those pointers dangling.
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("user" + std::to_string(i));
  std::vector<UserSpec> users;
  for (const auto &name : names) users.push_back({name.c_str(), "pw", WSSECURITY_UH_LEVEL_VIEWER});
  load_users(users);
}

}  // namespace wsuh::test
