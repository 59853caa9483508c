// SPDX-License-Identifier: MIT
#include "tools/wsuh/help.h"

#include <array>

namespace wsuh::sandbox {
namespace {

// One row of the help table. Both members are views that own nothing, so a row must point at text
// that lives as long as the program, as the string literals below do.
struct Help {
  // The lookup key, compared whole and with letter case: words in lower case with a single space
  // between them, as in "user add". A key spelled with two spaces would not be found by a caller
  // that joins the words with one.
  std::string_view command;
  // Shown as it stands, so it carries its own line breaks, the last one included. Empty in a
  // subcommand's row, where command_help() goes on to the row of the first word.
  std::string_view text;
};

// A raw string: indentation, blank lines and column alignment reach the user exactly as typed
// here, and a backslash would be shown, not taken as an escape. The text starts right after the
// opening parenthesis so that no blank line comes first. A closing parenthesis directly followed
// by a double quote would end the literal early. The command list is kept by hand beside kHelps,
// so a new command needs a line here and a row there, and the exit statuses named at the end have
// to follow what the commands return.
constexpr std::string_view kGeneral =
    R"(wsuh - try the WS-Security user handler on a device tree before flashing a camera

wsuh plays the web-services daemon: it runs the library on a directory that stands for
the camera's file system, with the host functions of the project's stand-in, its own
private D-Bus and the project's user distribution service (userdist-sim).

Usage: wsuh [--device DIR] [--bus ADDRESS] [--json] COMMAND [ARGUMENTS]

Commands:
  init [--force]                          lay out the sample device
  users                                   list the users and their levels
  user add NAME --level LEVEL             create a user (asks for the password)
  user set NAME [--level LEVEL]           change a user's password and level
  user delete NAME...                     delete users
  policy show [SERVICE]                   the access policy as a table
  policy export FILE                      write the policy in force to FILE
  policy import FILE                      upload FILE as the new policy
  policy set OPERATION LEVELS             change one rule through an upload
  check OPERATION --as LEVEL | --user NAME   may this caller run the operation?
  url-policy                              regenerate and show who may fetch snapshots and streams
  demo [--keep]                           a guided walk through all of it on a fresh device
  help [COMMAND]                          this text, or a command's

Options for every command:
  --device DIR     the device tree (default: $XDG_STATE_HOME/wsuh/device, else
                   ~/.local/state/wsuh/device, laid out on first use)
  --bus ADDRESS    send user changes over this D-Bus address instead of starting a
                   private bus with userdist-sim; the service must be on it
  --json           print one JSON document for scripts instead of text
  -h, --help       help
  --version        print wsuh's version (the library's) and exit

Levels: Administrator, Operator, User (and Anonymous, for callers without credentials).
Passwords are read from the terminal without echo, or with --password-stdin from one
line of standard input; never from the command line.

Exit status: 0 done (check: allowed), 1 failed (the line on stderr names the library's
result code and what to do, or says that standard output could not be written), 2 wrong
command line, 3 check: refused.
)";

// A subcommand with an empty text shows its command's (user add: user).
constexpr std::array<Help, 16> kHelps = {{
    {"init", R"(Usage: wsuh init [--device DIR] [--force]

Lays out the sample device in DIR (default: the default device tree): its default access
policy /usr/etc/defaultfiles/access_policy and its parameter store
/etc/wsd/parameters.conf (the sample host's key file), with no users. Then starts the library on it once, as the daemon does at boot, which
writes the current access policy /etc/ws/security/access_policy from the defaults, and
asks for the URL policy /var/run/wsd/url_policy.

Refuses a directory that holds a device tree, or anything else, unless --force; with
--force the users, the current policy and the URL policy go, and the sample files are
written afresh. Nothing else in DIR is touched.
)"},
    {"users", R"(Usage: wsuh users

Lists the device's users with their ONVIF levels, as the library holds them after
loading the users file /etc/ws/security/ws_users. Passwords are never shown.
)"},
    {"user", R"(Usage: wsuh user add NAME --level LEVEL [--password-stdin]
       wsuh user set NAME [--level LEVEL] [--password-stdin | --keep-password]
       wsuh user delete NAME...

Changes users the way the daemon does: the library's wssecurity_uh_create_users,
_set_users or _delete_users, which hand the change to the user distribution service
over D-Bus, then wssecurity_uh_write_users_to_files, which tells the host
(wsd_digest) and rewrites the users file.

  --level LEVEL      Administrator, Operator or User
  --password-stdin   read the password from one line of standard input
  --keep-password    user set: keep the stored password (read back through
                     wssecurity_uh_validate_password, as a daemon does for a SetUser
                     without a password)

Without --password-stdin the password is asked for on the terminal, twice, without
echo. A password holding a NUL byte is refused. user set without --level keeps the
user's level.
)"},
    {"user add", ""},
    {"user set", ""},
    {"user delete", ""},
    {"policy", R"(Usage: wsuh policy show [SERVICE]
       wsuh policy export FILE
       wsuh policy import FILE
       wsuh policy set OPERATION LEVELS

show     the policy in force, one table per service: which levels may call each
         operation, and the operation's ONVIF access class from the device's default
         policy (with that class's mask when the rule differs). SERVICE: a prefix (tds,
         trt, tptz, timg, tev, wsnt, tan), a namespace, or device, media, ptz, imaging,
         events, notification, analytics.
export   writes the policy in force, as wssecurity_uh_get_access_policy hands it out, to
         FILE ("-": standard output) as plain text.
import   uploads FILE through wssecurity_uh_set_access_policy (the command does the
         base64). Operations FILE does not name keep their rules; operations the device
         does not have are left out. Shows what changed.
set      changes one rule by uploading a policy of that one rule. OPERATION: an
         operation key (trt:GetSnapshotUri), or a name only one service has. LEVELS: a
         comma list of Administrator, Operator, User, Anonymous; none; everyone; or the
         hex mask as the policy file writes it (8 admin, 4 operator, 2 user, 1 anonymous).
)"},
    {"policy show", ""},
    {"policy export", ""},
    {"policy import", ""},
    {"policy set", ""},
    {"check", R"(Usage: wsuh check OPERATION --as LEVEL
       wsuh check OPERATION --user NAME

Asks the library whether a caller may run OPERATION (an operation key such as
trt:GetStreamUri, or a name only one service has), the way the daemon asks for every
request: it sets the request's security record in the host stand-in and calls
wssecurity_uh_allowed_access. An authenticated caller's record holds its level bits and
qualifier2 1; an anonymous caller's holds the anonymous bit and qualifier2 0.

  --as LEVEL   a caller of that level: Administrator, Operator, User or Anonymous
  --user NAME  that user, with the level the device stores for it

Prints allowed or refused and what decided it. Exit status 0 allowed, 3 refused.
)"},
    {"url-policy", R"(Usage: wsuh url-policy

Has the library regenerate the URL policy /var/run/wsd/url_policy
(wssecurity_uh_init_url_policy) and shows who may fetch the snapshot URI (by the rule of
trt:GetSnapshotUri) and the stream URI (by trt:GetStreamUri): everyone, nobody, or the
users whose level the rule admits.
)"},
    {"demo", R"(Usage: wsuh demo [--keep]

Lays out a fresh sample device in a temporary directory, starts a private bus and the
user distribution service, and walks through the library step by step: users of the
three levels, authorization checks, the URL policy, policy changes by upload, the
errors that matter. Ends with the device files as they are then (passwords masked).
--keep leaves the device tree in place and says where.
)"},
    {"help", R"(Usage: wsuh help [COMMAND]
)"},
}};

}  // namespace

// Hands out a view of the constant itself; nothing is copied, and the view stays valid for the
// whole run.
std::string_view general_help() { return kGeneral; }

// Looks the name up in kHelps and follows a subcommand's empty text to its command by calling
// itself with the first word. The result views the table and not `command`, so it outlives the
// caller's string.
std::string_view command_help(std::string_view command) {
  // For "user add" this is 4; for a name without a space it is npos, with which substr() below
  // would take the whole name. It is used just for a row whose text is empty.
  const auto space = command.find(' ');
  // The first row with the name decides, so a second row of the same name further down would never
  // be reached.
  for (const auto &help : kHelps) {
    // The whole name has to match: "user" finds neither "users" nor "user add". Arguments must be
    // left off by the caller, since "user add bob" matches no row and does not fall back to
    // "user".
    if (help.command != command) continue;
    if (!help.text.empty()) return help.text;
    // For "user add" the first 4 characters give "user", and the second call returns that row's
    // text, which covers add, set and delete together. So a subcommand's options are described in
    // one place, and a change to them belongs in the command's row.
    return command_help(command.substr(0, space));
  }
  // A name without a row, such as "user rename", ends here. The view is empty and its data() is
  // null, so a caller has to test empty() before handing the pointer to a C function.
  return {};
}

}  // namespace wsuh::sandbox
