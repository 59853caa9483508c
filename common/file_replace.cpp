// SPDX-License-Identifier: MIT
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/glib_owners.h"
#include "common/log.h"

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

// The rename is only durable once the directory holding both names is synced. The new
// file is in place by then, so a failure here changes no answer.
void sync_directory_of(const gchar *path) {
  const GUniquePtr<gchar> directory(g_path_get_dirname(path));
  const int fd = open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int failure = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (fsync(fd) != 0) failure = errno;
    close(fd);
  }
  if (failure != 0) WSUH_WARNING("Failed to sync the directory of %s: %s", path, g_strerror(failure));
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
  if (durability == Durability::durable) sync_directory_of(path);
  return TRUE;
}

}  // namespace wsuh
