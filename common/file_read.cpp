// SPDX-License-Identifier: MIT
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/descriptor.h"
#include "common/glib_owners.h"

namespace wsuh {
namespace {

constexpr gsize kReadChunk = 4096;

void set_errno_error(GError **error, int saved_errno) {
  g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), g_strerror(saved_errno));
}

// Reads to the end into `text`, taking at most `limit` + 1 bytes in all; false on a
// failed read (errno).
bool read_to_end(int fd, GString *text, gsize limit) {
  for (;;) {
    if (text->len > limit) return true;
    gsize room = text->allocated_len - text->len - 1;
    if (room == 0) {
      reserve_secret(text, MIN(kReadChunk, limit + 1 - text->len));
      room = text->allocated_len - text->len - 1;
    }
    const ssize_t n = read(fd, text->str + text->len, MIN(room, limit + 1 - text->len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->len += static_cast<gsize>(n);
    text->str[text->len] = '\0';
  }
}

}  // namespace

GString *read_bounded_file(const gchar *path, gsize limit, GError **error) {
  const auto too_large = [&] {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Larger than %" G_GSIZE_FORMAT " bytes", limit);
  };
  // Not blocking: opening a FIFO for reading would wait for a writer for ever. A regular
  // file's reads do not heed the flag. Where off_t has 32 bits, a file too large for it
  // cannot be opened or described (EOVERFLOW): it is larger than any bound.
  const Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) {
    if (errno == EOVERFLOW)
      too_large();
    else
      set_errno_error(error, errno);
    return nullptr;
  }
  if (S_ISDIR(info.st_mode)) {
    set_errno_error(error, EISDIR);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "Not a regular file");
    return nullptr;
  }
  if (static_cast<guint64>(info.st_size) > limit) {
    too_large();
    return nullptr;
  }
  // Room for the size the file had and one byte more, so that its end is read without
  // growing the buffer.
  GUniqueSecretString text(g_string_sized_new(static_cast<gsize>(info.st_size) + 1));
  if (!read_to_end(fd.get(), text.get(), limit)) {
    set_errno_error(error, errno);
    return nullptr;
  }
  if (text->len > limit) {
    too_large();
    return nullptr;
  }
  return text.release();
}

}  // namespace wsuh
