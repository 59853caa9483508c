// SPDX-License-Identifier: MIT
// The file system is served from the kernel's FUSE device directly, with the few requests
// a directory of regular files needs; anything else is answered ENOSYS, which the kernel
// takes for "not supported" and handles itself where it can (locks, access checks).
#include "tests/support/fuse_directory.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_answer.h"
#include "tests/support/user_namespace.h"

namespace wsuh::test {
namespace {

// Serves one flat directory from memory over /dev/fuse in a forked child, so that a test body
// meets failing syncs and short writes on demand. The child mounts it, a detached thread reads the
// kernel's requests, and each is applied to the node and name maps and answered where the protocol
// wants an answer. The body's file calls block until that thread replies, so it must be serving
// before prepare() or body touches the directory. Faults are armed only after prepare(). The first
// letter of the child's answer tells the parent whether the test was skipped or ran.
constexpr std::uint32_t kMaxWrite = 64 * 1024;
// One read() has to take a whole request, headers and data together. The extra 4096 bytes leave
// room for the headers beside a full 65536-byte write.
constexpr std::size_t kBufferSize = kMaxWrite + 4096;

std::string errno_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

// A file or the root, without its name. Nodes stay in the map after their last name goes, so a
// file that is unlinked while open can still be read and written.
struct Node {
  std::uint32_t mode = 0;
  std::uint32_t nlink = 1;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string data;
};

class MemoryDirectory {
 public:
  explicit MemoryDirectory(int device) : device_(device) {
    Node &root = nodes_[FUSE_ROOT_ID];
    root.mode = S_IFDIR | 0755;
    root.nlink = 2;
    root.uid = geteuid();
    root.gid = getegid();
  }

  // Answers requests until the kernel lets go of the file system.
  void serve() {
    std::vector<char> buffer(kBufferSize);
    for (;;) {
      const ssize_t n = read(device_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
      // The cast keeps the comparison signed: against a plain sizeof, -1 would turn into a huge
      // unsigned value and a failed read would be handled as a request.
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted (ENODEV) or broken
      handle(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  // Takes no lock. A write is counted before it is answered, so once write() has returned to the
  // body its count is already here.
  FuseSeen seen() const { return {short_writes_.load(), whole_writes_.load(), mode_changes_.load()}; }

  // The faults from now on, and the writes counted afresh.
  void arm(FuseFaults faults) {
    // A request being handled finishes under the old faults and counts; the lock keeps the change
    // from landing in the middle of it.
    std::lock_guard lock(mutex_);
    faults_ = faults;
    short_writes_ = 0;
    whole_writes_ = 0;
    mode_changes_ = 0;
  }

 private:
  // Takes a positive errno and negates it, as the protocol wants. An error carries no payload:
  // ENOENT goes out as a bare 16-byte header with error -2. The copied unique number is what ties
  // the reply to its request.
  void reply(const fuse_in_header &in, int error, const void *payload = nullptr, std::size_t size = 0) {
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + (error == 0 ? size : 0));
    out.error = -error;
    out.unique = in.unique;
    // Header and payload go in one writev() because the kernel takes each write to the device as
    // one complete reply.
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void *>(payload), error == 0 ? size : 0}};
    // A reply the kernel does not take (the request was interrupted) has nobody to tell.
    const ssize_t sent = writev(device_, parts, parts[1].iov_len > 0 ? 2 : 1);
    (void)sent;
  }

  template <typename Payload>
  void reply_with(const fuse_in_header &in, const Payload &payload) {
    reply(in, 0, &payload, sizeof payload);
  }

  // The id must exist, since at() throws otherwise; callers look the node up or have just created
  // it.
  fuse_attr attributes(std::uint64_t id) const {
    const Node &node = nodes_.at(id);
    fuse_attr attr{};
    attr.ino = id;
    attr.size = node.data.size();
    // Counted in 512-byte units, rounded up: 513 bytes give 2 blocks, an empty file 0.
    attr.blocks = (node.data.size() + 511) / 512;
    attr.mode = node.mode;
    attr.nlink = node.nlink;
    attr.uid = node.uid;
    attr.gid = node.gid;
    attr.blksize = 4096;
    return attr;
  }

  fuse_entry_out entry(std::uint64_t id) const {
    fuse_entry_out out{};
    out.nodeid = id;
    out.attr = attributes(id);
    return out;  // nothing cached: every call asks again
  }

  // The pointer stays good while other nodes are added, because a std::map does not move its
  // elements.
  Node *node(std::uint64_t id) {
    const auto found = nodes_.find(id);
    return found == nodes_.end() ? nullptr : &found->second;
  }

  // Does nothing for an unknown name, which lets a rename call it on a target that may not exist.
  void remove_name(const std::string &name) {
    const auto entry = names_.find(name);
    if (entry == names_.end()) return;
    if (Node *gone = node(entry->second)) --gone->nlink;
    names_.erase(entry);
  }

  // A request is the common header, then the opcode's own struct, then NUL-terminated names or
  // data. The lock is held until the reply is sent, so arm() cannot slip in between.
  void handle(const char *request, std::size_t size) {
    const auto &in = *reinterpret_cast<const fuse_in_header *>(request);
    const char *argument = request + sizeof in;
    const std::size_t argument_size = size - sizeof in;
    std::lock_guard lock(mutex_);
    switch (in.opcode) {
      case FUSE_INIT: {
        const auto &init = *reinterpret_cast<const fuse_init_in *>(argument);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        // Keeps the data of a write request within what kBufferSize allows for.
        out.max_write = kMaxWrite;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        reply_with(in, out);
        return;
      }
      case FUSE_DESTROY:
        reply(in, 0);
        return;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // no answer
      case FUSE_LOOKUP: {
        const auto found = in.nodeid == FUSE_ROOT_ID ? names_.find(argument) : names_.end();
        if (found == names_.end()) return reply(in, ENOENT);
        return reply_with(in, entry(found->second));
      }
      case FUSE_GETATTR: {
        if (node(in.nodeid) == nullptr) return reply(in, ENOENT);
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        return reply_with(in, out);
      }
      case FUSE_SETATTR: {
        Node *target = node(in.nodeid);
        if (target == nullptr) return reply(in, ENOENT);
        const auto &change = *reinterpret_cast<const fuse_setattr_in *>(argument);
        if ((change.valid & FATTR_MODE) != 0) {
          // Only the permission bits change and the file type stays: 0100644 with a chmod to 0600
          // becomes 0100600.
          target->mode = (target->mode & S_IFMT) | (change.mode & 07777);
          ++mode_changes_;
        }
        if ((change.valid & FATTR_UID) != 0) target->uid = change.uid;
        if ((change.valid & FATTR_GID) != 0) target->gid = change.gid;
        // Shrinking cuts the tail off; growing fills with zero bytes, as ftruncate() does.
        if ((change.valid & FATTR_SIZE) != 0) target->data.resize(change.size);
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        return reply_with(in, out);
      }
      case FUSE_CREATE: {
        const auto &create = *reinterpret_cast<const fuse_create_in *>(argument);
        const std::string name = argument + sizeof create;
        if (in.nodeid != FUSE_ROOT_ID) return reply(in, EPERM);
        if (names_.count(name) != 0) return reply(in, EEXIST);
        const std::uint64_t id = next_id_++;
        Node &created = nodes_[id];
        created.mode = S_IFREG | (create.mode & 07777);
        created.uid = in.uid;
        created.gid = in.gid;
        names_[name] = id;
        // A create answers a lookup and an open at once, so the two structs must follow each other
        // in this order.
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{};
        out.entry = entry(id);
        out.open.fh = id;
        // Direct I/O bypasses the page cache, so writes arrive here as the body makes them and a
        // short count gets back to its write() call. Cached writes would hide the fault.
        out.open.open_flags = FOPEN_DIRECT_IO;
        return reply_with(in, out);
      }
      case FUSE_OPEN: {
        Node *opened = node(in.nodeid);
        if (opened == nullptr) return reply(in, ENOENT);
        const auto &open = *reinterpret_cast<const fuse_open_in *>(argument);
        if ((open.flags & O_TRUNC) != 0) opened->data.clear();
        fuse_open_out out{};
        out.fh = in.nodeid;
        out.open_flags = FOPEN_DIRECT_IO;
        return reply_with(in, out);
      }
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        out.fh = in.nodeid;
        return reply_with(in, out);
      }
      case FUSE_READ: {
        const Node *read_node = node(in.nodeid);
        if (read_node == nullptr) return reply(in, ENOENT);
        const auto &read = *reinterpret_cast<const fuse_read_in *>(argument);
        const std::string &data = read_node->data;
        // Clamping the offset first keeps the subtraction below from wrapping. With 10 bytes of
        // data, a read of 4096 at offset 8 gives 2 bytes, and one at offset 10 gives none, which
        // is end of file.
        const std::size_t from = std::min(static_cast<std::size_t>(read.offset), data.size());
        const std::size_t count = std::min(static_cast<std::size_t>(read.size), data.size() - from);
        return reply(in, 0, data.data() + from, count);
      }
      case FUSE_WRITE: {
        Node *written = node(in.nodeid);
        if (written == nullptr) return reply(in, ENOENT);
        const auto &write = *reinterpret_cast<const fuse_write_in *>(argument);
        if (argument_size < sizeof write + write.size) return reply(in, EINVAL);
        std::size_t taken = write.size;
        // The counter doubles as the budget used up. With short_writes = 2, a 100-byte write takes
        // 50, the retry of 50 takes 25, and the last 25 go whole. A single byte is never halved,
        // since taking 0 would look like no progress.
        if (taken > 1 && short_writes_.load() < faults_.short_writes) {
          taken /= 2;
          ++short_writes_;
        } else {
          ++whole_writes_;
        }
        std::string &data = written->data;
        // A write past the end fills the gap with zero bytes.
        if (data.size() < write.offset + taken) data.resize(write.offset + taken);
        data.replace(write.offset, taken, argument + sizeof write, taken);
        fuse_write_out out{};
        out.size = static_cast<std::uint32_t>(taken);
        return reply_with(in, out);
      }
      case FUSE_READDIR: {
        const auto &read = *reinterpret_cast<const fuse_read_in *>(argument);
        std::vector<std::pair<std::string, std::uint64_t>> entries = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
        for (const auto &[name, id] : names_) entries.emplace_back(name, id);
        std::string out;
        // The offset is an index into the list, and each record carries the index of the next one.
        // After "." and ".." the kernel goes on from 2; an empty reply ends the listing.
        for (std::size_t i = read.offset; i < entries.size(); ++i) {
          const auto &[name, id] = entries[i];
          // Records are padded to 8 bytes: 24 before the name plus a 5-letter name makes 29,
          // rounded up to 32.
          std::string record(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size()), '\0');
          auto *dirent = reinterpret_cast<fuse_dirent *>(record.data());
          dirent->ino = id;
          dirent->off = i + 1;
          dirent->namelen = static_cast<std::uint32_t>(name.size());
          // The type bits shifted down are the DT_ values: 0100000 gives 8, DT_REG.
          dirent->type = (nodes_.at(id).mode & S_IFMT) >> 12;
          memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          // Only whole records are sent; the one that does not fit starts the next read.
          if (out.size() + record.size() > read.size) break;
          out += record;
        }
        return reply(in, 0, out.data(), out.size());
      }
      case FUSE_UNLINK: {
        if (in.nodeid != FUSE_ROOT_ID || names_.count(argument) == 0) return reply(in, ENOENT);
        remove_name(argument);
        return reply(in, 0);
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        std::size_t header = sizeof(fuse_rename_in);
        if (in.opcode == FUSE_RENAME2) {
          if (reinterpret_cast<const fuse_rename2_in *>(argument)->flags != 0) return reply(in, EINVAL);
          header = sizeof(fuse_rename2_in);
        }
        const std::string from = argument + header;
        // The two names lie back to back, each with its own NUL.
        const std::string to = argument + header + from.size() + 1;
        const auto moved = names_.find(from);
        if (moved == names_.end()) return reply(in, ENOENT);
        const std::uint64_t id = moved->second;
        // The id is copied before this erase invalidates the iterator. Erasing the old name first
        // also means that a rename onto itself finds no target to unlink.
        names_.erase(moved);
        remove_name(to);
        names_[to] = id;
        return reply(in, 0);
      }
      case FUSE_FSYNC:
        // The data stays as written even when the sync is reported as failed.
        return reply(in, faults_.failing_file_sync ? EIO : 0);
      case FUSE_FSYNCDIR:
        return reply(in, faults_.failing_directory_sync ? EIO : 0);
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
        return reply(in, 0);
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.blocks = out.st.bfree = out.st.bavail = 1 << 16;
        out.st.files = out.st.ffree = 1 << 16;
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        return reply_with(in, out);
      }
      case FUSE_LINK:
      case FUSE_MKDIR:
      case FUSE_MKNOD:
      case FUSE_SYMLINK:
        return reply(in, EPERM);
      default:
        return reply(in, ENOSYS);
    }
  }

  int device_;
  FuseFaults faults_;  // under mutex_
  std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::map<std::string, std::uint64_t> names_;
  // Ids are not reused, so a stale id cannot reach a newer file.
  std::uint64_t next_id_ = FUSE_ROOT_ID + 1;
  std::atomic<std::size_t> short_writes_{0};
  std::atomic<std::size_t> whole_writes_{0};
  std::atomic<std::size_t> mode_changes_{0};
};

// 'S' and a reason (skipped), 'F' and what broke, or 'F' alone (all held).
std::string run_child(const std::string &directory, FuseFaults faults, const std::function<void()> &prepare,
                      const std::function<std::string(const std::function<FuseSeen()> &)> &body) {
  if (std::string reason; !private_mount_namespace(reason)) return "S" + reason;
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return "S" + errno_text("cannot open /dev/fuse");
  // rootmode is octal and matches the root node's directory type and 0755. With
  // default_permissions the kernel checks access itself from the modes and owners reported here.
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40755,user_id=" +
                              std::to_string(geteuid()) + ",group_id=" + std::to_string(getegid()) +
                              ",default_permissions";
  if (mount("wsuh-fuse", directory.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return "S" + errno_text("cannot mount a FUSE file system");
  end_mounting();
  MemoryDirectory served(device);
  // The child ends with the body: its exit takes the mount namespace, and with it the
  // file system, away while the thread still waits for the next request.
  std::thread(&MemoryDirectory::serve, &served).detach();
  prepare();
  served.arm(faults);
  // The body's text follows the letter, so an empty text leaves "F" alone.
  return "F" + body([&served] { return served.seen(); });
}

}  // namespace

ChildOutcome on_fuse_directory(const std::string &directory, FuseFaults faults, const std::function<void()> &prepare,
                               const std::function<std::string(const std::function<FuseSeen()> &)> &body) {
  const ChildAnswer child = child_answer([&] { return run_child(directory, faults, prepare, body); });
  if (!child.failure.empty()) return {false, child.failure};
  // The empty check must come before the answer is taken apart: "F" alone gives an empty failure,
  // "Fdata lost" gives "data lost", but an empty answer has no first letter.
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0 || child.answer.empty())
    return {false, "the child ended without an answer (status " + std::to_string(child.status) + ")"};
  return {child.answer[0] == 'S', child.answer.substr(1)};
}

}  // namespace wsuh::test
