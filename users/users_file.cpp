// SPDX-License-Identifier: MIT
#include "users/users_file.h"

#include <sys/stat.h>

#include <cstring>

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "common/file_read.h"
#include "common/file_replace.h"
#include "common/hash_table.h"
#include "common/glib_owners.h"
#include "common/locks.h"
#include "common/log.h"

namespace {

constexpr char kHeader[] = "#Version 1.0\n";
constexpr guint kFieldCount = 3;
// The largest users file read, a megabyte: the 20 users the library keeps take at most
// some 8 KB, even with every byte of their names and passwords escaped. A larger file is
// refused unread, as one that cannot be read.
constexpr gsize kUsersFileLimit = 1 << 20;
// Owner read and write, group read: the file holds clear-text passwords.
constexpr mode_t kUsersFileMode = 0640;

GMutex users_file_lock;

bool is_accepted_level(guint level) {
  return level == WSSECURITY_UH_LEVEL_ADMIN || level == WSSECURITY_UH_LEVEL_OPERATOR ||
         level == WSSECURITY_UH_LEVEL_VIEWER;
}

// The level field as stored: the accepted levels, or 0 (no level) with a warning.
gint32 parse_level(const gchar *encoded_name, const gchar *field) {
  gint failed = 0;
  guint level = string_to_guint(field, &failed);
  if (failed) {
    WSUH_WARNING("Invalid user level %s %d", encoded_name, static_cast<gint>(level));
    level = 0;
  }
  if (!is_accepted_level(level)) {
    WSUH_WARNING("Invalid user level %s %d", encoded_name, static_cast<gint>(level));
    level = 0;
  }
  return static_cast<gint32>(level);
}

// The user is kept, so that it can be seen and changed or deleted, but the password check
// never passes for it (wssecurity_uh_validate_password).
void warn_if_unable_to_log_in(const gchar *encoded_name, const gchar *name, const gchar *password) {
  const char *why = nullptr;
  if (password[0] == '\0')
    why = "its password is empty";
  else if (!g_utf8_validate(name, -1, nullptr))
    why = "its name is not valid UTF-8";
  if (why == nullptr) return;
  const wsuh::GUniquePtr<gchar> shown(g_utf8_make_valid(encoded_name, -1));
  WSUH_WARNING("User \"%s\" cannot log in: %s", shown.get(), why);
}

// Where a line stands, for the messages that tell which one is lost.
struct LinePlace {
  const gchar *path;  // nullptr: a text of no file
  guint number;       // from 1
};

void parse_user_line(GHashTable *users, const gchar *line, LinePlace place) {
  // The second field is a password.
  wsuh::GUniqueSecretStrv fields(g_strsplit(line, ":", -1));
  const guint count = g_strv_length(fields.get());
  if (count == 0) return;  // an empty line
  if (count != kFieldCount) {
    WSUH_NOTICE("Invalid number of fields %d, should be %d", static_cast<gint>(count),
                static_cast<gint>(kFieldCount));
    return;
  }
  const gint32 level = parse_level(fields.get()[0], fields.get()[2]);

  wsuh::GUniquePtr<gchar> name(keyfile_decode(fields.get()[0]));
  wsuh::GUniqueSecret password(name ? keyfile_decode(fields.get()[1]) : nullptr);
  if (!name || !password) {
    // The line is left out of the table, and so of the next rewrite: say which it was.
    if (place.path != nullptr)
      WSUH_NOTICE("Unable to load user details: %s line %u", place.path, place.number);
    else
      WSUH_NOTICE("Unable to load user details: line %u", place.number);
    return;
  }
  warn_if_unable_to_log_in(fields.get()[0], name.get(), password.get());
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  user->username = name.release();
  user->password = password.release();
  user->level = level;
  // The key is the record's own name, so key and value are replaced together.
  g_hash_table_replace(users, user->username, user);
}

// The encoded user lines of one serialization, in table order, and their length in all.
class EncodedLines {
 public:
  explicit EncodedLines(guint capacity) : lines_(g_new0(Line, capacity)) {}
  ~EncodedLines() {
    for (Line &line : *this) {
      g_free(line.name);
      wsuh::free_secret(line.password);
    }
    g_free(lines_);
  }
  EncodedLines(const EncodedLines &) = delete;
  EncodedLines &operator=(const EncodedLines &) = delete;

  // Encodes the user's name and password into the next line; false, keeping nothing,
  // when either encoding fails.
  bool add(const wssecurity_uh_user_info &user) {
    wsuh::GUniquePtr<gchar> name(keyfile_encode(user.username));
    wsuh::GUniqueSecret password(name ? keyfile_encode(user.password) : nullptr);
    if (!name || !password) return false;
    Line &line = lines_[count_++];
    g_snprintf(line.level, sizeof line.level, "%d", user.level);
    length_ += strlen(name.get()) + strlen(password.get()) + strlen(line.level) + 3;
    line.name = name.release();
    line.password = password.release();
    return true;
  }

  gsize length() const { return length_; }

  // Appends "name:password:level\n" for every line.
  void append_to(GString *buffer) const {
    for (const Line &line : *this) {
      g_string_append(buffer, line.name);
      g_string_append_c(buffer, ':');
      g_string_append(buffer, line.password);
      g_string_append_c(buffer, ':');
      g_string_append(buffer, line.level);
      g_string_append_c(buffer, '\n');
    }
  }

 private:
  struct Line {
    gchar *name;
    gchar *password;
    char level[12];  // "%d" of a gint32
  };
  Line *begin() const { return lines_; }
  Line *end() const { return lines_ + count_; }

  Line *lines_;
  guint count_ = 0;
  gsize length_ = 0;
};

}  // namespace

gchar *wssecurity_uh_read_users_file(const gchar *path) {
  wsuh::GUniquePtr<GError> error;
  GString *contents = wsuh::read_bounded_file(path, kUsersFileLimit, wsuh::out(error));
  if (contents == nullptr) {
    WSUH_WARNING("Failed to read from %s: %s", path, error->message);
    return nullptr;
  }
  return g_string_free(contents, FALSE);
}

void wssecurity_uh_parse_users(GHashTable *users, const gchar *text, const gchar *path) {
  if (text == nullptr) return;
  // The lines hold passwords.
  const wsuh::GUniqueSecretStrv lines(g_strsplit(text, "\n", -1));
  guint number = 0;
  for (gchar **line = lines.get(); *line != nullptr; ++line) {
    ++number;
    if ((*line)[0] == '#') continue;
    parse_user_line(users, *line, {path, number});
  }
}

void wssecurity_uh_serialize_users(GString *buffer, GHashTable *users) {
  // Every line is encoded first and the buffer sized once, with room for the header the
  // writer puts in front, so that no regrowth leaves a copy of the passwords behind.
  EncodedLines lines(g_hash_table_size(users));
  for (auto [key, user] : wsuh::entries<const wssecurity_uh_user_info>(users)) {
    if (!lines.add(*user)) WSUH_WARNING("Unable to store user details for user: %s", user->username);
  }
  wsuh::reserve_secret(buffer, lines.length() + strlen(kHeader));
  lines.append_to(buffer);
}

gboolean wssecurity_uh_write_users_file(const gchar *path, GString *buffer) {
  g_string_prepend(buffer, kHeader);

  wsuh::MutexLock lock(users_file_lock);
  wsuh::GUniquePtr<GError> error;
  // The new file has its final mode from its creation, so that no other user can read
  // the passwords in any instant, nor in whatever a power cut leaves.
  const gboolean written =
      wsuh::replace_file(path, buffer->str, buffer->len, wsuh::FileMode::exactly(kUsersFileMode),
                         wsuh::Durability::durable, wsuh::out(error));
  if (!written) {
    WSUH_WARNING("Failed to write to %s: %s", path, error->message);
    // The old file stays: its mode is put right. A new one has it from its creation.
    if (!wsuh::set_regular_file_mode(path, kUsersFileMode)) WSUH_WARNING("Failed to chmod file %s", path);
  }
  return written;
}
