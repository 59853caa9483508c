// SPDX-License-Identifier: MIT
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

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

// The suffix g_mkstemp_full() fills in, and the characters it fills it with.
constexpr std::string_view kTemplate = ".XXXXXX";

bool is_leftover_name(std::string_view name, std::string_view base) {
  // No std::string_view member that may throw: the library has no libstdc++ to throw with.
  if (name.size() != base.size() + kTemplate.size() || std::memcmp(name.data(), base.data(), base.size()) != 0 ||
      name[base.size()] != '.')
    return false;
  for (std::size_t i = base.size() + 1; i < name.size(); ++i)
    if (!g_ascii_isalnum(name[i])) return false;
  return true;
}

// Opens `path`, following no link, only while it is still the regular file that `named`
// (its lstat) described: whatever took the name meanwhile is left alone. The descriptor,
// with `opened` filled, or -1 and why in `failure`.
int open_as_named(const gchar *path, int flags, const struct stat &named, struct stat &opened,
                  const char *&failure) {
  const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    failure = g_strerror(errno);
    return -1;
  }
  if (fstat(fd, &opened) != 0)
    failure = g_strerror(errno);
  else if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    failure = "it was replaced meanwhile";
  else
    return fd;
  close(fd);
  return -1;
}

// Overwrites the whole file with zeros and syncs them: the unlink that follows may be
// lost to a power cut, the zeros are not. Only a file of this one name is touched, since
// another name of it would be someone else's. Why it could not be done, or nullptr.
const char *wipe(const gchar *file, const struct stat &named) {
  struct stat opened {};
  const char *failure = nullptr;
  const int fd = open_as_named(file, O_WRONLY, named, opened, failure);
  if (fd < 0) return failure;
  if (opened.st_nlink != 1) failure = "it has other names";
  static const gchar zeros[4096] = {};
  for (off_t left = opened.st_size; failure == nullptr && left > 0;) {
    const gsize chunk = static_cast<gsize>(MIN(left, static_cast<off_t>(sizeof zeros)));
    if (!write_all(fd, zeros, chunk)) failure = g_strerror(errno);
    left -= static_cast<off_t>(chunk);
  }
  if (failure == nullptr && fsync(fd) != 0) failure = g_strerror(errno);
  close(fd);
  return failure;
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
    struct stat named {};
    if (lstat(file.get(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
    if (how == Leftovers::wipe_and_remove) {
      if (const char *failure = wipe(file.get(), named)) WSUH_WARNING("Failed to wipe %s: %s", file.get(), failure);
    }
    if (unlink(file.get()) != 0) {
      WSUH_WARNING("Failed to remove %s: %s", file.get(), g_strerror(errno));
      continue;
    }
    WSUH_WARNING("Removed %s, left by a write of %s that did not finish", file.get(), path);
    removed = true;
  }
  g_dir_close(dir);
  // So that a power cut does not bring the names back.
  if (removed) (void)sync_directory_of(path, nullptr);
}

gboolean replace_file(const gchar *path, const gchar *contents, gsize length, FileMode mode,
                      Durability durability, GError **error) {
  const GUniquePtr<gchar> temporary(g_strconcat(path, kTemplate.data(), nullptr));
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
  struct stat opened {};
  const char *failure = nullptr;
  const int fd = open_as_named(path, O_RDONLY, named, opened, failure);
  if (fd < 0) return false;
  const bool changed = fchmod(fd, bits) == 0;
  close(fd);
  return changed;
}

}  // namespace wsuh
