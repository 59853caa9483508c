/* SPDX-License-Identifier: MIT */
// Request tables and users-table snapshots for the distribution and user-change tests.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"

namespace wsuh::test {

struct UserSpec {
  const char *name;
  const char *password;
  gint level;
};

// A request as the host hands one to a user change: keyed by record, no destroy
// functions; the change frees it.
GHashTable *new_request(std::initializer_list<UserSpec> users);
GHashTable *new_request(const std::vector<UserSpec> &users);

// A request the test keeps and the callee only borrows: the table frees its records.
using Request = GUniquePtr<GHashTable>;
Request borrowed_request(std::initializer_list<UserSpec> users);
Request borrowed_request(const std::vector<UserSpec> &users);

// The records of a request in its iteration order.
std::vector<const wssecurity_uh_user_info *> records(GHashTable *request);

struct StoredUser {
  std::string password;
  gint level = 0;
  bool operator==(const StoredUser &other) const = default;
};
using UsersSnapshot = std::map<std::string, StoredUser>;
void PrintTo(const StoredUser &user, std::ostream *os);

// Rows of the tests' case tables print as their labels (and so name the tests).
template <typename Case>
requires requires(const Case &row) { row.label; }
void PrintTo(const Case &row, std::ostream *os) { *os << row.label; }

// The users table as the library reports it.
UsersSnapshot stored_users();

// A users file of the given users ("name:password:level" lines; names and passwords
// without characters the key-file encoding escapes), loaded with wssecurity_uh_init.
void load_users(const std::vector<UserSpec> &users);
// n users "user0".."user<n-1>", viewers.
void load_numbered_users(int n);

}  // namespace wsuh::test
