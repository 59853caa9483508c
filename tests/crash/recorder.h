/* SPDX-License-Identifier: MIT */
// Records the file-system calls the process makes under one directory while a recording
// runs. The calls are caught where every library of the process makes them: this object
// file defines the libc functions themselves (open, write, fsync, rename, ...), so the
// dynamic linker binds GLib's and the library's calls to them, and each passes the call
// on to libc. A program links it by using Recording (the explorer and its tests do).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wsuh::crash {

// One call that succeeded, as the file system saw it. Paths are relative to the
// recorded directory; calls on descriptors name the open file by `handle`, one per
// successful open, so that renames and reused descriptor numbers do not confuse them.
struct Event {
  enum class Kind {
    open,       // path, flags, mode (the file's mode after the open), directory
    write,      // handle, offset, data
    truncate,   // handle or path, length
    allocate,   // handle, offset, length: the file grows to offset + length
    sync,       // handle: fsync
    data_sync,  // handle: fdatasync
    sync_all,   // sync, syncfs
    rename,     // path -> to
    unlink,     // path
    chmod,      // handle or path, mode
    mkdir,      // path, mode
    rmdir,      // path
    unknown,    // a call the crash model has no meaning for (link, symlink, ...)
  };
  Event(Kind kind, std::string call) : kind(kind), call(std::move(call)) {}

  Kind kind;
  std::string call;  // the libc function, as reports name it
  int handle = -1;
  std::string path;
  std::string to;
  int flags = 0;
  unsigned mode = 0;
  bool directory = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string data;
};

class Recording {
 public:
  // Starts recording the calls on paths under `root` (absolute, no trailing slash) and on
  // the descriptors opened there from now on.
  explicit Recording(const std::string &root);
  // Stops recording if stop() was not called.
  ~Recording();
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;

  // Stops recording and hands over the calls in the order they returned.
  std::vector<Event> stop();
};

}  // namespace wsuh::crash
