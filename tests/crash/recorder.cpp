// SPDX-License-Identifier: MIT
// The libc functions below stand in front of libc's own for the whole process: while no
// recording runs they only pass the call on; while one runs, each successful call under
// the recorded directory (or on a descriptor opened there) is also written down. They
// keep errno as libc left it.
//
// Both spellings of each call are defined (open and open64, ...): GLib, built for large
// files, calls the 64-bit ones, and on 32-bit targets they are different functions.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include "tests/crash/recorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace wsuh::crash {
namespace {

using Kind = Event::Kind;

// What a recorded descriptor stands for. Duplicates made by the dup family hold copies with the
// same handle, so events through either number belong to one open.
struct OpenFile {
  // Counted up within a recording and never reused, so two opens that get the same descriptor
  // number one after the other stay apart in the events.
  int handle;
  // The path as it was at the open, relative to the root. A rename does not update it, so later
  // events on the descriptor still carry the old name; the handle is what ties them together.
  std::string path;
  bool directory;
  bool append;
};

// The state of the whole process's recording. The mutex guards every other member; whether a
// recording runs is kept outside, in the atomic flag below.
struct Recorder {
  std::mutex mutex;
  // Absolute and without a trailing slash: relative_path expects the '/' right after it.
  std::string root;
  std::map<int, OpenFile> files;  // by descriptor
  int next_handle = 0;
  std::vector<Event> events;
};

// Tested before the mutex is touched, so calls outside a recording cost one load. The acquire
// loads pair with the release store in Recording's constructor. Being constant-initialised, it
// already reads false for calls made while static constructors still run.
std::atomic<bool> recording{false};

// A function-local static, built on first use, so the order in which static constructors run does
// not matter.
Recorder &recorder() {
  static Recorder instance;
  return instance;
}

// The libc function behind ours, looked up once.
template <typename Function>
Function next_function(const char *name) {
  // RTLD_NEXT searches the objects after this one. A default lookup could find our own function
  // again, which would then call itself without end.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
// Used as the first statement of each function below: it declares real_<name> with the type of the
// function being replaced. The static makes the lookup happen on the first call only, and the
// language makes that safe between threads.
#define WSUH_REAL(name) \
  static const auto real_##name = ::wsuh::crash::next_function<decltype(&::name)>(#name)

// Keeps errno across the bookkeeping that follows a call.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno &) = delete;
  KeepErrno &operator=(const KeepErrno &) = delete;

 private:
  int saved_;
};

// `path` relative to the root, when it lies under it. The caller holds the mutex.
std::optional<std::string> relative_path(Recorder &r, int directory_fd, const char *path) {
  if (path == nullptr) return std::nullopt;
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else if (directory_fd != AT_FDCWD) {
    const auto file = r.files.find(directory_fd);
    // A relative name can be placed only when its directory was itself opened during the
    // recording; otherwise the call counts as outside the root.
    if (file == r.files.end() || !file->second.directory) return std::nullopt;
    // With the descriptor on "etc/ws", the name "users" gives "etc/ws/users". An empty stored path
    // is the root itself and must not add a leading slash.
    return file->second.path.empty() ? std::string(path) : file->second.path + "/" + path;
  } else {
    return std::nullopt;  // the library names device files by absolute paths
  }
  // The comparison is on text. With the root "/tmp/t", "/tmp/t//etc/ws" gives "etc/ws", "/tmp/t"
  // gives "" (the root itself), and "/tmp/tree" is refused because 'r' and not '/' follows the
  // prefix.
  if (full.compare(0, r.root.size(), r.root) != 0) return std::nullopt;
  if (full.size() == r.root.size()) return std::string();
  if (full[r.root.size()] != '/') return std::nullopt;
  std::size_t start = r.root.size();
  while (start < full.size() && full[start] == '/') ++start;
  return full.substr(start);
}

// The caller holds the mutex. The order of the list is the order in which calls were written down.
void add(Recorder &r, Event event) { r.events.push_back(std::move(event)); }

// Runs after the open has succeeded. It enters the descriptor in the table that the
// descriptor-based calls look up, and adds the open event itself.
void record_open(int directory_fd, const char *path, int flags, int fd, const char *call) {
  if (fd < 0 || !recording.load(std::memory_order_acquire)) return;
  // Declared before the lock, so it is destroyed after it: errno is restored last, once nothing
  // else can change it.
  KeepErrno keep;
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  const std::optional<std::string> relative = relative_path(r, directory_fd, path);
  if (!relative) return;
  struct stat info {};
  if (fstat(fd, &info) != 0) return;
  const int handle = r.next_handle++;
  const bool directory = S_ISDIR(info.st_mode);
  // Assignment, not insertion: an entry left under a reused descriptor number must give way to the
  // new file.
  r.files[fd] = {handle, *relative, directory, (flags & O_APPEND) != 0};
  Event event{Kind::open, call};
  event.handle = handle;
  event.path = *relative;
  event.flags = flags;
  // Taken from the file, not from the caller's argument, so the umask has been applied: 0666 under
  // a umask of 022 is recorded as 0644. For a file that already existed it is the mode it has.
  event.mode = info.st_mode & 07777;
  event.directory = directory;
  add(r, std::move(event));
}

// The open file behind a descriptor that is being recorded. The caller holds the mutex.
const OpenFile *tracked(Recorder &r, int fd) {
  // The pointer leads into the map and holds only while the mutex does; a close on another thread
  // may erase the entry afterwards.
  const auto file = r.files.find(fd);
  return file == r.files.end() ? nullptr : &file->second;
}

// A descriptor-based call on a recorded file: its event, or nothing.
void record_on_descriptor(int fd, Event event) {
  if (!recording.load(std::memory_order_acquire)) return;
  KeepErrno keep;
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  const OpenFile *file = tracked(r, fd);
  // Sockets, standard output, files outside the root and files opened before the recording began
  // all end here without an event.
  if (file == nullptr) return;
  event.handle = file->handle;
  event.path = file->path;
  event.directory = file->directory;
  add(r, std::move(event));
}

// A path-based call: its event when the path lies under the root (both paths, for a
// rename; one of them alone is a call the model cannot follow).
void record_on_path(int directory_fd, const char *path, Event event, int to_directory_fd = AT_FDCWD,
                    const char *to = nullptr) {
  if (!recording.load(std::memory_order_acquire)) return;
  KeepErrno keep;
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  const std::optional<std::string> relative = relative_path(r, directory_fd, path);
  const std::optional<std::string> relative_to =
      to == nullptr ? std::nullopt : relative_path(r, to_directory_fd, to);
  // `relative_to` is also empty for a call with a single path, so such a call is dropped as soon
  // as its path lies outside.
  if (!relative && !relative_to) return;
  // With the root "/tmp/t", a rename of "/tmp/t/a" to "/var/a" becomes an unknown event with path
  // "a" and to "/var/a": the side outside keeps the spelling the caller gave.
  if (to != nullptr && (!relative || !relative_to)) event.kind = Kind::unknown;
  event.path = relative.value_or(path);
  if (to != nullptr) event.to = relative_to.value_or(to);
  add(r, std::move(event));
}

Event event_of(Kind kind, const char *call) { return Event{kind, call}; }

// A write at `offset` (or at the descriptor's position when offset is empty). The
// position is read before the write moves it; the mutex is held across the write of a
// recorded file only, so that the position and the bytes belong together.
template <typename Write, typename Bytes>
ssize_t recorded_write(int fd, std::optional<std::uint64_t> offset, const char *call, Write write,
                       Bytes written_bytes) {
  if (!recording.load(std::memory_order_acquire)) return write();
  Recorder &r = recorder();
  std::unique_lock lock(r.mutex);
  const OpenFile *file = tracked(r, fd);
  if (file == nullptr || file->directory) {
    // Released before the write, because a write to a pipe or socket may block and would hold up
    // every other recorded call meanwhile.
    lock.unlock();
    return write();
  }
  std::uint64_t at = 0;
  if (offset) {
    at = *offset;
  } else if (file->append) {
    // In append mode the kernel writes at the end of the file whatever the position says. For a
    // 100-byte file just opened, the position is 0 but the write lands at 100, so the size is what
    // counts.
    struct stat info {};
    if (fstat(fd, &info) == 0) at = static_cast<std::uint64_t>(info.st_size);
  } else {
    // Moving by 0 from the current position only reads it.
    const off64_t position = lseek64(fd, 0, SEEK_CUR);
    at = position < 0 ? 0 : static_cast<std::uint64_t>(position);
  }
  const ssize_t result = write();
  // A failed or empty write changes nothing in the file, so it leaves no event.
  if (result <= 0) return result;
  KeepErrno keep;
  Event event{Kind::write, call};
  event.handle = file->handle;
  event.path = file->path;
  event.offset = at;
  // What libc reports as written, not what was asked for: a request for 4096 bytes that returns
  // 1000 is recorded as 1000 bytes, and the caller's next write as an event of its own.
  event.length = static_cast<std::uint64_t>(result);
  event.data = written_bytes(static_cast<std::size_t>(result));
  add(r, std::move(event));
  return result;
}

bool is_directory(const char *path) {
  // lstat, because remove() deletes a symbolic link itself: a link to a directory must count as a
  // file here.
  struct stat info {};
  return path != nullptr && lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// O_TMPFILE includes the bit of O_DIRECTORY, so the whole mask is compared; testing for any common
// bit would take a plain directory open for one that passes a mode.
bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Reading an argument the caller did not pass is undefined, so the list is touched only when the
// flags call for a mode. The 0 returned otherwise is passed to libc, which ignores it.
mode_t mode_argument(int flags, va_list arguments) {
  return needs_mode(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

// Removes this number only. Duplicates keep their own entries, and events already written down
// stay.
void forget_descriptor(int fd) {
  if (!recording.load(std::memory_order_acquire)) return;
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  r.files.erase(fd);
}

// Called after the dup family. The copy shares the handle of its source, so a write through either
// number belongs to the same open.
void copy_descriptor(int from, int to) {
  if (to < 0 || !recording.load(std::memory_order_acquire)) return;
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  const auto file = r.files.find(from);
  if (file == r.files.end()) {
    // dup2 and dup3 silently close what `to` stood for. Without this, writes through the new,
    // unrecorded file would be put down to the old one.
    r.files.erase(to);
    return;
  }
  const OpenFile copy = file->second;
  r.files[to] = copy;
}

// For a truncation the offset is 0 and the length is the new size; an allocation uses both.
Event length_event(Kind kind, const char *call, std::uint64_t offset, std::uint64_t length) {
  Event event{kind, call};
  event.offset = offset;
  event.length = length;
  return event;
}

Event mode_event(Kind kind, const char *call, mode_t mode) {
  Event event{kind, call};
  // Keeps the permission, set-id and sticky bits. For mkdir this is the mode asked for, before the
  // umask, unlike the mode of an open event.
  event.mode = mode & 07777;
  return event;
}

// fallocate: only a plain allocation changes what the file holds (its size).
void record_allocate(int fd, int mode, std::uint64_t offset, std::uint64_t length, const char *call) {
  // This flag alone reserves blocks and leaves size and contents as they are, so there is nothing
  // to record. The test is for equality: combined with a flag such as FALLOC_FL_PUNCH_HOLE it does
  // change contents and is recorded as unknown.
  if (mode == FALLOC_FL_KEEP_SIZE) return;
  record_on_descriptor(fd, length_event(mode == 0 ? Kind::allocate : Kind::unknown, call, offset, length));
}

}  // namespace

// Starts with an empty table, so only files opened from here on are followed. The state is shared
// by the process: a second recording started while one runs would wipe the first one's events, so
// they must not overlap.
Recording::Recording(const std::string &root) {
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  r.root = root;
  r.files.clear();
  r.events.clear();
  r.next_handle = 0;
  // Raised last, when the root and the empty tables are in place.
  recording.store(true, std::memory_order_release);
}

// Ends the recording when stop() was not called; after stop() it changes nothing. Events not
// fetched stay until the next recording clears them.
Recording::~Recording() { recording.store(false, std::memory_order_release); }

std::vector<Event> Recording::stop() {
  // Lowered before the lock is taken, so new calls pass straight through while this waits for one
  // that is just being written down.
  recording.store(false, std::memory_order_release);
  Recorder &r = recorder();
  std::lock_guard lock(r.mutex);
  r.files.clear();
  // Leaves an empty list behind, so a second stop() returns no events.
  return std::exchange(r.events, {});
}

}  // namespace wsuh::crash

using wsuh::crash::Event;
namespace crash = wsuh::crash;

extern "C" {

int open(const char *path, int flags, ...) {
  WSUH_REAL(open);
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = crash::mode_argument(flags, arguments);
  va_end(arguments);
  // The mode can be passed every time, since libc reads it only when the flags need it.
  const int fd = real_open(path, flags, mode);
  crash::record_open(AT_FDCWD, path, flags, fd, "open");
  return fd;
}

int open64(const char *path, int flags, ...) {
  WSUH_REAL(open64);
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = crash::mode_argument(flags, arguments);
  va_end(arguments);
  const int fd = real_open64(path, flags, mode);
  // Recorded under the name "open", so a trace reads the same whichever spelling the caller was
  // built with.
  crash::record_open(AT_FDCWD, path, flags, fd, "open");
  return fd;
}

// The entry points glibc's fortified headers use for an open without a mode. Going through the
// functions above, they are recorded like any other open.
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }

int openat(int directory_fd, const char *path, int flags, ...) {
  WSUH_REAL(openat);
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = crash::mode_argument(flags, arguments);
  va_end(arguments);
  const int fd = real_openat(directory_fd, path, flags, mode);
  crash::record_open(directory_fd, path, flags, fd, "openat");
  return fd;
}

int openat64(int directory_fd, const char *path, int flags, ...) {
  WSUH_REAL(openat64);
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = crash::mode_argument(flags, arguments);
  va_end(arguments);
  const int fd = real_openat64(directory_fd, path, flags, mode);
  crash::record_open(directory_fd, path, flags, fd, "openat");
  return fd;
}

// creat is defined as this open, so it appears in the trace as one "open" event with these flags.
int creat(const char *path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char *path, mode_t mode) { return open64(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// The bytes are copied from the caller's buffer only once the write has succeeded, and only as
// many as were written.
ssize_t write(int fd, const void *buffer, size_t count) {
  WSUH_REAL(write);
  return crash::recorded_write(
      fd, std::nullopt, "write", [&] { return real_write(fd, buffer, count); },
      [&](std::size_t n) { return std::string(static_cast<const char *>(buffer), n); });
}

// A negative offset makes the call fail, so its converted value never reaches an event.
ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  WSUH_REAL(pwrite);
  return crash::recorded_write(
      fd, static_cast<std::uint64_t>(offset), "pwrite", [&] { return real_pwrite(fd, buffer, count, offset); },
      [&](std::size_t n) { return std::string(static_cast<const char *>(buffer), n); });
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset) {
  WSUH_REAL(pwrite64);
  return crash::recorded_write(
      fd, static_cast<std::uint64_t>(offset), "pwrite", [&] { return real_pwrite64(fd, buffer, count, offset); },
      [&](std::size_t n) { return std::string(static_cast<const char *>(buffer), n); });
}

ssize_t writev(int fd, const struct iovec *vector, int count) {
  WSUH_REAL(writev);
  return crash::recorded_write(
      fd, std::nullopt, "writev", [&] { return real_writev(fd, vector, count); },
      [&](std::size_t n) {
        // Appends whole pieces until n bytes are reached, then cuts the rest. With pieces of 10,
        // 20 and 30 bytes and n = 25, the first two are taken (30 bytes) and trimmed to 25.
        std::string bytes;
        for (int i = 0; i < count && bytes.size() < n; ++i)
          bytes.append(static_cast<const char *>(vector[i].iov_base), vector[i].iov_len);
        bytes.resize(n);
        return bytes;
      });
}

int fsync(int fd) {
  WSUH_REAL(fsync);
  const int result = real_fsync(fd);
  // Only a sync that succeeded is recorded: a failed one promises nothing, and as a barrier it
  // would hide states a crash can leave.
  if (result == 0) crash::record_on_descriptor(fd, crash::event_of(Event::Kind::sync, "fsync"));
  return result;
}

int fdatasync(int fd) {
  WSUH_REAL(fdatasync);
  const int result = real_fdatasync(fd);
  // Kept apart from fsync, since the model lets it cover the data but not the attributes.
  if (result == 0) crash::record_on_descriptor(fd, crash::event_of(Event::Kind::data_sync, "fdatasync"));
  return result;
}

void sync(void) {
  WSUH_REAL(sync);
  real_sync();
  // sync has neither a path nor a descriptor to check against the root, so it is recorded whenever
  // a recording runs, without the helpers the other calls use.
  if (crash::recording.load(std::memory_order_acquire)) {
    crash::Recorder &r = crash::recorder();
    std::lock_guard lock(r.mutex);
    crash::add(r, crash::event_of(Event::Kind::sync_all, "sync"));
  }
}

int syncfs(int fd) {
  WSUH_REAL(syncfs);
  const int result = real_syncfs(fd);
  // The same kind as sync, but it counts only when called on a descriptor being recorded.
  if (result == 0) crash::record_on_descriptor(fd, crash::event_of(Event::Kind::sync_all, "syncfs"));
  return result;
}

int close(int fd) {
  WSUH_REAL(close);
  // Forgotten first: once libc has closed it, another thread may get the same number.
  crash::forget_descriptor(fd);
  return real_close(fd);
}

int dup(int fd) {
  WSUH_REAL(dup);
  const int copy = real_dup(fd);
  crash::copy_descriptor(fd, copy);
  return copy;
}

int dup2(int fd, int to) {
  WSUH_REAL(dup2);
  const int copy = real_dup2(fd, to);
  // The kernel closes the old `to` without passing through close() above, so its entry is replaced
  // or dropped here.
  crash::copy_descriptor(fd, copy);
  return copy;
}

int dup3(int fd, int to, int flags) {
  WSUH_REAL(dup3);
  const int copy = real_dup3(fd, to, flags);
  crash::copy_descriptor(fd, copy);
  return copy;
}

int rename(const char *from, const char *to) {
  WSUH_REAL(rename);
  const int result = real_rename(from, to);
  if (result == 0)
    crash::record_on_path(AT_FDCWD, from, crash::event_of(Event::Kind::rename, "rename"), AT_FDCWD, to);
  return result;
}

int renameat(int from_fd, const char *from, int to_fd, const char *to) {
  WSUH_REAL(renameat);
  const int result = real_renameat(from_fd, from, to_fd, to);
  if (result == 0)
    crash::record_on_path(from_fd, from, crash::event_of(Event::Kind::rename, "renameat"), to_fd, to);
  return result;
}

int renameat2(int from_fd, const char *from, int to_fd, const char *to, unsigned flags) {
  WSUH_REAL(renameat2);
  const int result = real_renameat2(from_fd, from, to_fd, to, flags);
  // An exchange swaps two names, which the model does not follow.
  const Event::Kind kind = (flags & RENAME_EXCHANGE) != 0 ? Event::Kind::unknown : Event::Kind::rename;
  if (result == 0) crash::record_on_path(from_fd, from, crash::event_of(kind, "renameat2"), to_fd, to);
  return result;
}

int unlink(const char *path) {
  WSUH_REAL(unlink);
  const int result = real_unlink(path);
  if (result == 0) crash::record_on_path(AT_FDCWD, path, crash::event_of(Event::Kind::unlink, "unlink"));
  return result;
}

int unlinkat(int directory_fd, const char *path, int flags) {
  WSUH_REAL(unlinkat);
  const int result = real_unlinkat(directory_fd, path, flags);
  // With AT_REMOVEDIR the call removes a directory, as rmdir does; without it, a name of a file.
  const Event::Kind kind = (flags & AT_REMOVEDIR) != 0 ? Event::Kind::rmdir : Event::Kind::unlink;
  if (result == 0) crash::record_on_path(directory_fd, path, crash::event_of(kind, "unlinkat"));
  return result;
}

int rmdir(const char *path) {
  WSUH_REAL(rmdir);
  const int result = real_rmdir(path);
  if (result == 0) crash::record_on_path(AT_FDCWD, path, crash::event_of(Event::Kind::rmdir, "rmdir"));
  return result;
}

int remove(const char *path) {
  WSUH_REAL(remove);
  // Asked before the removal, since afterwards nothing is left at the path to tell a file from a
  // directory.
  const bool directory = crash::is_directory(path);
  const int result = real_remove(path);
  if (result == 0)
    crash::record_on_path(AT_FDCWD, path,
                          crash::event_of(directory ? Event::Kind::rmdir : Event::Kind::unlink, "remove"));
  return result;
}

int mkdir(const char *path, mode_t mode) {
  WSUH_REAL(mkdir);
  const int result = real_mkdir(path, mode);
  if (result == 0) crash::record_on_path(AT_FDCWD, path, crash::mode_event(Event::Kind::mkdir, "mkdir", mode));
  return result;
}

int mkdirat(int directory_fd, const char *path, mode_t mode) {
  WSUH_REAL(mkdirat);
  const int result = real_mkdirat(directory_fd, path, mode);
  if (result == 0)
    crash::record_on_path(directory_fd, path, crash::mode_event(Event::Kind::mkdir, "mkdirat", mode));
  return result;
}

int chmod(const char *path, mode_t mode) {
  WSUH_REAL(chmod);
  const int result = real_chmod(path, mode);
  if (result == 0) crash::record_on_path(AT_FDCWD, path, crash::mode_event(Event::Kind::chmod, "chmod", mode));
  return result;
}

int fchmod(int fd, mode_t mode) {
  WSUH_REAL(fchmod);
  const int result = real_fchmod(fd, mode);
  if (result == 0) crash::record_on_descriptor(fd, crash::mode_event(Event::Kind::chmod, "fchmod", mode));
  return result;
}

int fchmodat(int directory_fd, const char *path, mode_t mode, int flags) {
  WSUH_REAL(fchmodat);
  const int result = real_fchmodat(directory_fd, path, mode, flags);
  if (result == 0)
    crash::record_on_path(directory_fd, path, crash::mode_event(Event::Kind::chmod, "fchmodat", mode));
  return result;
}

int ftruncate(int fd, off_t length) {
  WSUH_REAL(ftruncate);
  // The length is the new size, whether the file shrinks or grows. A negative one fails and is not
  // recorded.
  const int result = real_ftruncate(fd, length);
  if (result == 0)
    crash::record_on_descriptor(
        fd, crash::length_event(Event::Kind::truncate, "ftruncate", 0, static_cast<std::uint64_t>(length)));
  return result;
}

int ftruncate64(int fd, off64_t length) {
  WSUH_REAL(ftruncate64);
  const int result = real_ftruncate64(fd, length);
  if (result == 0)
    crash::record_on_descriptor(
        fd, crash::length_event(Event::Kind::truncate, "ftruncate", 0, static_cast<std::uint64_t>(length)));
  return result;
}

int truncate(const char *path, off_t length) {
  WSUH_REAL(truncate);
  const int result = real_truncate(path, length);
  // No descriptor is involved, so the event names the file by its path alone.
  if (result == 0)
    crash::record_on_path(
        AT_FDCWD, path, crash::length_event(Event::Kind::truncate, "truncate", 0, static_cast<std::uint64_t>(length)));
  return result;
}

int truncate64(const char *path, off64_t length) {
  WSUH_REAL(truncate64);
  const int result = real_truncate64(path, length);
  if (result == 0)
    crash::record_on_path(
        AT_FDCWD, path, crash::length_event(Event::Kind::truncate, "truncate", 0, static_cast<std::uint64_t>(length)));
  return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  WSUH_REAL(fallocate);
  const int result = real_fallocate(fd, mode, offset, length);
  if (result == 0)
    crash::record_allocate(fd, mode, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                           "fallocate");
  return result;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  WSUH_REAL(fallocate64);
  const int result = real_fallocate64(fd, mode, offset, length);
  if (result == 0)
    crash::record_allocate(fd, mode, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                           "fallocate");
  return result;
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  WSUH_REAL(posix_fallocate);
  // Returns the error number instead of setting errno; 0 is still success. It extends the file
  // when needed, which matches fallocate with mode 0, the value passed on below.
  const int result = real_posix_fallocate(fd, offset, length);
  if (result == 0)
    crash::record_allocate(fd, 0, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                           "posix_fallocate");
  return result;
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  WSUH_REAL(posix_fallocate64);
  const int result = real_posix_fallocate64(fd, offset, length);
  if (result == 0)
    crash::record_allocate(fd, 0, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length),
                           "posix_fallocate");
  return result;
}

// Further names for one file: the model follows none of them.
int link(const char *from, const char *to) {
  WSUH_REAL(link);
  const int result = real_link(from, to);
  // Recorded as soon as either name lies under the root, so a link that leads out of the tree or
  // into it is noticed too.
  if (result == 0) crash::record_on_path(AT_FDCWD, from, crash::event_of(Event::Kind::unknown, "link"), AT_FDCWD, to);
  return result;
}

int linkat(int from_fd, const char *from, int to_fd, const char *to, int flags) {
  WSUH_REAL(linkat);
  const int result = real_linkat(from_fd, from, to_fd, to, flags);
  if (result == 0)
    crash::record_on_path(from_fd, from, crash::event_of(Event::Kind::unknown, "linkat"), to_fd, to);
  return result;
}

int symlink(const char *target, const char *path) {
  WSUH_REAL(symlink);
  const int result = real_symlink(target, path);
  // Only the new name decides whether the call is recorded. The target is mere text that need not
  // exist, so it is not resolved.
  if (result == 0) crash::record_on_path(AT_FDCWD, path, crash::event_of(Event::Kind::unknown, "symlink"));
  return result;
}

int symlinkat(const char *target, int directory_fd, const char *path) {
  WSUH_REAL(symlinkat);
  const int result = real_symlinkat(target, directory_fd, path);
  // The descriptor belongs to the new name, not to the target that comes first in the arguments.
  if (result == 0) crash::record_on_path(directory_fd, path, crash::event_of(Event::Kind::unknown, "symlinkat"));
  return result;
}

}  // extern "C"
