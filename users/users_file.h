/* SPDX-License-Identifier: MIT */
// The users file: one "name:password:level" line per user, names and passwords in the
// host's key-file encoding, behind a "#Version 1.0" header.
#pragma once

#include <glib.h>

// The whole file as a new text (g_free), or NULL when it cannot be read (logged).
gchar *wssecurity_uh_read_users_file(const gchar *path);

// Adds a record to `users` for every acceptable user line of `text` (NULL adds nothing).
// `path`, the file the text was read from, names it in the messages about lost lines.
void wssecurity_uh_parse_users(GHashTable *users, const gchar *text, const gchar *path = nullptr);

// Appends a user line to `buffer` for every record of `users`. The caller holds the
// users lock.
void wssecurity_uh_serialize_users(GString *buffer, GHashTable *users);

// Puts the header in front of `buffer`, replaces the file atomically with the result and
// sets its mode. TRUE when the contents were written.
gboolean wssecurity_uh_write_users_file(const gchar *path, GString *buffer);
