/* SPDX-License-Identifier: MIT */
// Replacing a device file whole. The text goes to a new file beside the target, which
// then takes the target's place by a rename: a reader sees the old file or the new one,
// never a mix. Durable writes also survive a power cut once they answered: the new file's
// data is synced before the rename and the directory after it. This is the library's own
// sequence, whatever GLib's g_file_set_contents does on the device's GLib.
#pragma once

#include <sys/types.h>

#include <glib.h>

namespace wsuh {

enum class Durability {
  durable,  // survives a power cut once answered
  atomic,   // for a run-time directory, which the device empties at boot
};

// The new file's permission bits.
struct FileMode {
  mode_t bits;
  bool exact;  // false: the umask takes bits away, as open(2) does

  static constexpr FileMode exactly(mode_t bits) { return {bits, true}; }
  static constexpr FileMode from_umask(mode_t bits) { return {bits, false}; }
};

// Replaces `path` with `length` bytes of `contents`. TRUE once the new file is in place
// and, when durable, its directory synced. On failure `error` (may be NULL) holds a
// G_FILE_ERROR of the failing step's errno, its message naming the file, and the new
// file is gone: the target is as it was, except after a failed directory sync, where the
// new file stands at the target but a power cut may still bring the old one back.
gboolean replace_file(const gchar *path, const gchar *contents, gsize length, FileMode mode,
                      Durability durability, GError **error);

enum class Leftovers {
  remove,
  wipe_and_remove,  // they may hold passwords: zeroed and synced before they go
};

// Removes the new files that replace_file() left beside `path` when the process or the
// power went between their creation and the rename: regular files named exactly as it
// names them (PATH.XXXXXX), each logged. The caller makes sure that no write of `path`
// runs meanwhile.
void remove_leftovers(const gchar *path, Leftovers how);

// Gives the regular file at `path` the mode `bits`, following no link; false when there
// is none there (nothing, a link, a directory, ...) or the change fails.
bool set_regular_file_mode(const gchar *path, mode_t bits);

}  // namespace wsuh
