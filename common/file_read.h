/* SPDX-License-Identifier: MIT */
// Reading a device file whole, within a bound: a file larger than any the library would
// take (a sparse file of a terabyte, a log someone put there) is refused before anything
// is allocated for it, and a path that is no regular file (a directory, a FIFO, a device)
// is refused without waiting on it.
#pragma once

#include <glib.h>

namespace wsuh {

// The whole file, NUL-terminated, or nullptr with `error` (may be NULL): G_FILE_ERROR of
// the failing step's errno with the system's words, G_FILE_ERROR_ISDIR or
// G_FILE_ERROR_INVAL for a path that is no regular file, G_FILE_ERROR_FAILED for one of
// more than `limit` bytes. The messages do not name the file: the callers do. What the
// buffer held is wiped before it is let go of (a grown buffer's old one, the buffer on
// failure): the users file holds passwords. Free the result with free_secret_string().
GString *read_bounded_file(const gchar *path, gsize limit, GError **error);

}  // namespace wsuh
