// SPDX-License-Identifier: MIT
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/glib_owners.h"

namespace wsuh {
namespace {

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

// Writes the new file, gives it its mode, syncs it when durable and closes it, also on
// failure.
bool fill(int fd, const gchar *file, const gchar *contents, gsize length, FileMode mode,
          Durability durability, GError **error) {
  if (!write_all(fd, contents, length)) {
    set_file_error(error, errno, "Failed to write file “%s”: write() failed: %s", file);
    close(fd);
    return false;
  }
  // The umask may have taken bits from a fixed mode. Should this fail, the file has
  // fewer bits than asked, never more, and the caller's chmod after the write reports it.
  if (mode.exact) (void)fchmod(fd, mode.bits);
  if (durability == Durability::durable && fsync(fd) != 0) {
    set_file_error(error, errno, "Failed to write file “%s”: fsync() failed: %s", file);
    close(fd);
    return false;
  }
  if (close(fd) != 0 && errno != EINTR) {
    set_file_error(error, errno, "Failed to write file “%s”: close() failed: %s", file);
    return false;
  }
  return true;
}

// The rename is only durable once the directory holding both names is synced. Until
// then a power cut may bring the old file back, so a failure here fails the write, even
// though readers see the new file already.
bool sync_directory_of(const gchar *path, GError **error) {
  const GUniquePtr<gchar> directory(g_path_get_dirname(path));
  const int fd = open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_file_error(error, errno, "Failed to write file “%s”: cannot open its directory: %s", path);
    return false;
  }
  const bool synced = fsync(fd) == 0;
  const int saved_errno = errno;
  close(fd);
  if (!synced) set_file_error(error, saved_errno, "Failed to write file “%s”: fsync() of its directory failed: %s", path);
  return synced;
}

}  // namespace

gboolean replace_file(const gchar *path, const gchar *contents, gsize length, FileMode mode,
                      Durability durability, GError **error) {
  const GUniquePtr<gchar> temporary(g_strconcat(path, ".XXXXXX", nullptr));
  // Created exclusively, so the name is the library's alone, and with its mode from the
  // start: a file that holds passwords is never open to others, not for an instant.
  const int fd = g_mkstemp_full(temporary.get(), O_RDWR | O_CLOEXEC, static_cast<gint>(mode.bits));
  if (fd < 0) {
    set_file_error(error, errno, "Failed to create file “%s”: %s", temporary.get());
    return FALSE;
  }
  if (!fill(fd, temporary.get(), contents, length, mode, durability, error)) {
    unlink(temporary.get());
    return FALSE;
  }
  if (rename(temporary.get(), path) != 0) {
    const int saved_errno = errno;
    unlink(temporary.get());
    set_file_error(error, saved_errno, "Failed to rename file “%s” to “%s”: rename() failed: %s",
                   temporary.get(), path);
    return FALSE;
  }
  if (durability == Durability::durable && !sync_directory_of(path, error)) return FALSE;
  return TRUE;
}

bool set_regular_file_mode(const gchar *path, mode_t bits) {
  // Opened, and only once it is the regular file that the name held a moment before: a
  // chmod by path would follow a link to wherever it points, and change a directory.
  struct stat named {};
  if (lstat(path, &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  const bool same = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                    opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  const bool changed = same && fchmod(fd, bits) == 0;
  close(fd);
  return changed;
}

}  // namespace wsuh
