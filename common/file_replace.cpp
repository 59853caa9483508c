// SPDX-License-Identifier: MIT
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/descriptor.h"
#include "common/glib_owners.h"
#include "common/log.h"

namespace wsuh {
namespace {

// A new file's name: the target's, this mark, and the six letters or digits that
// g_mkstemp_full() puts in place of "XXXXXX". The mark is the library's own, so that no
// name an operator gives a copy of the file ("ws_users.backup", "ws_users.250601") is
// ever taken for a leftover.
constexpr std::string_view kNewFileMark = ".wsuh-new.";
constexpr std::string_view kRandomPart = "XXXXXX";

// How often a writer makes a new file again after a start of the library, in another
// process, took the one it had just created for a leftover (see remove_leftovers()).
constexpr int kCreateAttempts = 16;

// A G_FILE_ERROR for `saved_errno`, in the words GLib uses for the same step.
void set_file_error(GError **error, int saved_errno, const gchar *format, const gchar *file,
                    const gchar *other = nullptr) {
  if (error == nullptr) return;
  const GUniquePtr<gchar> name(g_filename_display_name(file));
  const GFileError code = g_file_error_from_errno(saved_errno);
  if (other == nullptr) {
    g_set_error(error, G_FILE_ERROR, code, format, name.get(), g_strerror(saved_errno));
  } else {
    const GUniquePtr<gchar> other_name(g_filename_display_name(other));
    g_set_error(error, G_FILE_ERROR, code, format, name.get(), other_name.get(), g_strerror(saved_errno));
  }
}

// Writes all of it, going on from where a short write stopped.
bool write_all(int fd, const gchar *contents, gsize length) {
  while (length > 0) {
    const ssize_t written = write(fd, contents, MIN(length, static_cast<gsize>(G_MAXSSIZE)));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents += written;
    length -= static_cast<gsize>(written);
  }
  return true;
}

// An exclusive lock on an open file, waited for.
bool lock_exclusively(int fd) {
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The writer's new file: created exclusively beside the target, and locked from before
// anything is written to it until after its rename, so that a start of the library in
// another process never takes it for a leftover (remove_leftovers() skips a locked one).
struct NewFile {
  Descriptor fd;
  GUniquePtr<gchar> name;
  mode_t mode = 0;  // as created: the umask may have taken bits
};

bool create_new_file(const gchar *path, FileMode mode, NewFile &file, GError **error) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    GUniquePtr<gchar> name(g_strconcat(path, kNewFileMark.data(), kRandomPart.data(), nullptr));
    // With its mode from the start: a file that holds passwords is never open to
    // others, not for an instant.
    Descriptor fd(g_mkstemp_full(name.get(), O_RDWR | O_CLOEXEC, static_cast<gint>(mode.bits)));
    if (!fd) {
      set_file_error(error, errno, "Failed to create file “%s”: %s", name.get());
      return false;
    }
    struct stat created {};
    if (!lock_exclusively(fd.get()) || fstat(fd.get(), &created) != 0) {
      set_file_error(error, errno, "Failed to create file “%s”: %s", name.get());
      unlink(name.get());
      return false;
    }
    // Between the creation and the lock, a start of the library elsewhere took the file
    // for a leftover and removed it: it has no name any more, so a new one is made.
    if (created.st_nlink == 0) continue;
    file = {std::move(fd), std::move(name), created.st_mode & 07777};
    return true;
  }
  const GUniquePtr<gchar> name(g_strconcat(path, kNewFileMark.data(), kRandomPart.data(), nullptr));
  set_file_error(error, EBUSY, "Failed to create file “%s”: %s", name.get());
  return false;
}

// Writes the new file, gives it its mode and syncs it when durable. The descriptor stays
// open, holding the lock, for the rename.
bool fill(const NewFile &file, const gchar *contents, gsize length, FileMode mode, Durability durability,
          GError **error) {
  const int fd = file.fd.get();
  if (!write_all(fd, contents, length)) {
    set_file_error(error, errno, "Failed to write file “%s”: write() failed: %s", file.name.get());
    return false;
  }
  // The umask may have taken bits from a fixed mode; the new file has it whole before it
  // takes the target's place, so nothing needs changing by path afterwards.
  if (mode.exact && file.mode != mode.bits && fchmod(fd, mode.bits) != 0) {
    set_file_error(error, errno, "Failed to write file “%s”: fchmod() failed: %s", file.name.get());
    return false;
  }
  if (durability == Durability::durable && fsync(fd) != 0) {
    set_file_error(error, errno, "Failed to write file “%s”: fsync() failed: %s", file.name.get());
    return false;
  }
  if (durability == Durability::durable) return true;  // fsync() has reported every deferred write
  // close() reports the error of a write that the kernel deferred (NFS, a full thin
  // volume). A copy of the descriptor is closed to hear it before the rename; the lock
  // belongs to the open file, which the descriptor itself keeps until after the rename.
  const int copy = dup(fd);
  if (copy < 0 || (close(copy) != 0 && errno != EINTR)) {
    set_file_error(error, errno, "Failed to write file “%s”: close() failed: %s", file.name.get());
    return false;
  }
  return true;
}

// Syncs the directory that holds `path`; nullptr, or what failed.
GUniquePtr<gchar> sync_directory_of(const gchar *path) {
  const GUniquePtr<gchar> directory(g_path_get_dirname(path));
  const Descriptor fd(open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return GUniquePtr<gchar>(g_strdup_printf("cannot open its directory: %s", g_strerror(errno)));
  if (fsync(fd.get()) != 0)
    return GUniquePtr<gchar>(g_strdup_printf("fsync() of its directory failed: %s", g_strerror(errno)));
  return nullptr;
}

bool is_leftover_name(std::string_view name, std::string_view base) {
  // No std::string_view member that may throw: the library has no libstdc++ to throw with.
  const std::size_t random_at = base.size() + kNewFileMark.size();
  if (name.size() != random_at + kRandomPart.size() || std::memcmp(name.data(), base.data(), base.size()) != 0 ||
      std::memcmp(name.data() + base.size(), kNewFileMark.data(), kNewFileMark.size()) != 0)
    return false;
  for (std::size_t i = random_at; i < name.size(); ++i)
    if (!g_ascii_isalnum(name[i])) return false;
  return true;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens `path`, following no link, only while it is still the regular file that `named`
// (its lstat) described: whatever took the name meanwhile is left alone. The descriptor,
// with `opened` filled, or none with errno saying why (ENOENT: the name holds another
// file now, or none).
Descriptor open_as_named(const gchar *path, int flags, const struct stat &named, struct stat &opened) {
  Descriptor fd(open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  if (fstat(fd.get(), &opened) != 0) {
    const int saved_errno = errno;
    (void)fd.close();
    errno = saved_errno;
    return fd;
  }
  if (S_ISREG(opened.st_mode) && same_file(opened, named)) return fd;
  (void)fd.close();
  errno = ENOENT;
  return fd;
}

// Overwrites the whole file with zeros and syncs them: the unlink that follows may be
// lost to a power cut, the zeros are not. Why it could not be done, or nullptr.
const char *wipe(int fd, off_t size) {
  static const gchar zeros[4096] = {};
  for (off_t left = size; left > 0;) {
    const gsize chunk = static_cast<gsize>(MIN(left, static_cast<off_t>(sizeof zeros)));
    if (!write_all(fd, zeros, chunk)) return g_strerror(errno);
    left -= static_cast<off_t>(chunk);
  }
  return fsync(fd) == 0 ? nullptr : g_strerror(errno);
}

// What became of one file of a leftover's name.
enum class Claim { removed, left };

// Claims the file at `file` as a leftover and removes it, wiping it first when asked. A
// writer holds the lock of its new file from its creation until after the rename: a file
// whose lock is held is a write under way, in this process or another, and is left to
// it. Once the lock is taken, no writer can rename the file into place any more; the
// name must still hold the file that was opened, as its only name.
Claim claim_leftover(const gchar *file, const gchar *path, Leftovers how) {
  struct stat named {};
  if (lstat(file, &named) != 0 || !S_ISREG(named.st_mode)) return Claim::left;  // links, directories: not ours
  struct stat opened {};
  const Descriptor fd = open_as_named(file, how == Leftovers::wipe_and_remove ? O_WRONLY : O_RDONLY, named, opened);
  if (!fd) {
    // Gone or replaced: a write finished meanwhile. What cannot be opened cannot be
    // locked, and so not told from a write under way.
    if (errno != ENOENT) WSUH_WARNING("Left %s alone: cannot open it: %s", file, g_strerror(errno));
    return Claim::left;
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) WSUH_WARNING("Left %s alone: cannot lock it: %s", file, g_strerror(errno));
    return Claim::left;
  }
  struct stat now {};
  if (lstat(file, &now) != 0 || !same_file(now, opened)) return Claim::left;  // renamed into place meanwhile
  if (fstat(fd.get(), &opened) != 0 || opened.st_nlink != 1) {
    // The library gives its new files one name: another one is someone else's, and so
    // is what the file holds.
    WSUH_WARNING("Left %s alone: it has other names", file);
    return Claim::left;
  }
  if (how == Leftovers::wipe_and_remove) {
    if (const char *why = wipe(fd.get(), opened.st_size)) WSUH_WARNING("Failed to wipe %s: %s", file, why);
  }
  if (unlink(file) != 0) {
    WSUH_WARNING("Failed to remove %s: %s", file, g_strerror(errno));
    return Claim::left;
  }
  WSUH_WARNING("Removed %s, left by a write of %s that did not finish", file, path);
  return Claim::removed;
}

}  // namespace

void remove_leftovers(const gchar *path, Leftovers how) {
  const GUniquePtr<gchar> directory(g_path_get_dirname(path));
  const GUniquePtr<gchar> base(g_path_get_basename(path));
  GDir *dir = g_dir_open(directory.get(), 0, nullptr);
  if (dir == nullptr) return;
  bool removed = false;
  while (const gchar *name = g_dir_read_name(dir)) {
    if (!is_leftover_name(name, base.get())) continue;
    const GUniquePtr<gchar> file(g_build_filename(directory.get(), name, nullptr));
    if (claim_leftover(file.get(), path, how) == Claim::removed) removed = true;
  }
  g_dir_close(dir);
  // So that a power cut does not bring the names back.
  if (removed) (void)sync_directory_of(path);
}

gboolean replace_file(const gchar *path, const gchar *contents, gsize length, FileMode mode,
                      Durability durability, GError **error) {
  NewFile file;
  if (!create_new_file(path, mode, file, error)) return FALSE;
  if (!fill(file, contents, length, mode, durability, error)) {
    unlink(file.name.get());
    return FALSE;
  }
  if (rename(file.name.get(), path) != 0) {
    const int saved_errno = errno;
    unlink(file.name.get());
    set_file_error(error, saved_errno, "Failed to rename file “%s” to “%s”: rename() failed: %s",
                   file.name.get(), path);
    return FALSE;
  }
  (void)file.fd.close();  // lets go of the lock: the file has the target's name now
  if (durability == Durability::durable) {
    // Every reader sees the new file from the rename on, and so does the next start,
    // unless a power cut takes the rename back before the directory reaches the disk.
    // The write counts as done, so that what is in force, what is read and what the
    // next start loads agree; the uncertainty is told.
    if (const GUniquePtr<gchar> failure = sync_directory_of(path))
      WSUH_WARNING("Wrote %s, but %s; a power cut may still bring back the file it replaced", path,
                   failure.get());
  }
  return TRUE;
}

bool set_regular_file_mode(const gchar *path, mode_t bits) {
  // Opened, and only once it is the regular file that the name held a moment before: a
  // chmod by path would follow a link to wherever it points, and change a directory.
  struct stat named {};
  if (lstat(path, &named) != 0 || !S_ISREG(named.st_mode)) return false;
  // A file of more names is another file too, one a hard link put here: never changed.
  if (named.st_nlink != 1) return false;
  if ((named.st_mode & 07777) == bits) return true;
  struct stat opened {};
  const Descriptor fd = open_as_named(path, O_RDONLY, named, opened);
  return fd && opened.st_nlink == 1 && fchmod(fd.get(), bits) == 0;
}

}  // namespace wsuh
