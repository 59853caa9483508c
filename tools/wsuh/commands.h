/* SPDX-License-Identifier: MIT */
// The command's operations, shared by the command line and the demo. Each prints its
// outcome through the environment's output and returns the exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/wsuh/environment.h"
#include "tools/wsuh/password.h"

namespace wsuh::sandbox {

int run_init(const Output &out, const std::string &root, bool force);

int run_users(Environment &env);
int run_user_add(Environment &env, const std::string &name, std::string_view level,
                 const Secret &password);
// No `level`: the user keeps theirs. No `password`: the stored one is kept.
int run_user_set(Environment &env, const std::string &name, std::optional<std::string_view> level,
                 const Secret *password);
int run_user_delete(Environment &env, const std::vector<std::string> &names);

// `operations`: only these operation keys (the demo's excerpt).
int run_policy_show(Environment &env, std::optional<std::string_view> service,
                    const std::vector<std::string> &operations = {});
int run_policy_export(Environment &env, const std::string &file);
int run_policy_import(Environment &env, const std::string &file);
int run_policy_set(Environment &env, std::string_view operation, std::string_view levels);

// Exactly one of `level` and `user`.
int run_check(Environment &env, std::string_view operation, std::optional<std::string_view> level,
              std::optional<std::string> user);

int run_url_policy(Environment &env);

struct DemoOptions {
  bool keep = false;  // leave the demo's device tree in place
};
int run_demo(const Output &out, const DemoOptions &options);

}  // namespace wsuh::sandbox
