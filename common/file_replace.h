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

// Replaces `path` with `length` bytes of `contents`. TRUE once the new file is in place:
// readers and the next start see it. When durable, its data was synced before the rename
// and its directory after it; a directory that cannot be synced is logged as a warning
// (a power cut may then still bring back the old file) and the answer stays TRUE. On
// failure `error` (may be NULL) holds a G_FILE_ERROR of the failing step's errno, its
// message naming the file, the new file is gone and the target is as it was.
//
// The new file is PATH.wsuh-new.XXXXXX, created exclusively with its mode and locked
// (flock) from its creation until after its rename, so that remove_leftovers() in any
// process leaves it alone.
gboolean replace_file(const gchar *path, const gchar *contents, gsize length, FileMode mode,
                      Durability durability, GError **error);

enum class Leftovers {
  remove,
  wipe_and_remove,  // they may hold passwords: zeroed and synced before they go
};

// Removes the new files that replace_file() left beside `path` when the process or the
// power went between their creation and the rename: regular files named exactly as it
// names them (PATH.wsuh-new. and six letters or digits), each logged, and nothing else. A
// file whose lock is held is a write under way, in this process or another, and is left
// to it; so is one with more than one name. Safe beside writes of `path` in other
// processes.
void remove_leftovers(const gchar *path, Leftovers how);

// Gives the regular file at `path` the mode `bits`, following no link; true when it has
// it (also when it had it already), false when there is none there (nothing, a link, a
// directory, ...), it has more than one name, or the change fails.
bool set_regular_file_mode(const gchar *path, mode_t bits);

}  // namespace wsuh
