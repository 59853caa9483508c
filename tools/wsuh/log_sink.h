/* SPDX-License-Identifier: MIT */
// Where the library's messages go while the command plays the daemon: GLib messages and
// the distribution client's syslog reports, one readable line each, secrets masked.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace wsuh::sandbox {

// Installs the handlers; messages then go to stderr as "wsuh: library: <text>".
void install_log_sink();

// Sends the messages to `stream` with `prefix` in front instead (the demo indents them
// into its steps).
void redirect_log(std::FILE *stream, std::string prefix);

// Drops the library's messages that begin with `prefix`, from now on.
void mute_log_messages(std::string prefix);

// A text that must never be shown: every message has it replaced by "********".
void add_log_secret(std::string_view secret);
void forget_log_secrets();

}  // namespace wsuh::sandbox
