// SPDX-License-Identifier: MIT
#include "tools/onvif-host/device_namespace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <wsuh_sample_host.h>

#include "common/device_paths.h"

namespace wsuh::onvif {
namespace {

namespace fs = std::filesystem;

// The directory of a device file, from the root ("etc/ws/security").
constexpr std::string_view directory_of(std::string_view path) {
  return path.substr(1, path.rfind('/') - 1);
}

// The directories of the library's files (the current policy lies beside the users file)
// and of the sample host's parameter store.
constexpr std::array<std::string_view, 4> kDirectories = {
    directory_of(kUsersFilePath), directory_of(kDefaultPolicyPath), directory_of(kUrlPolicyPath),
    directory_of(WSUH_SAMPLE_HOST_PARAMETERS_FILE)};

std::string failed(const std::string &what) { return what + ": " + std::strerror(errno); }

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  Descriptor &operator=(Descriptor &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A user namespace of the process's own in which its user and group ids are themselves:
// what it tells the bus of itself (the EXTERNAL login names the process's uid) is what the
// bus sees of it. The process holds every capability in the namespace, as long as it does
// not exec, which is what its mounts need.
bool enter_own_user_namespace(std::string &error) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    error = failed("no user and mount namespace of its own (unshare)");
    return false;
  }
  // setgroups must be refused before an unprivileged process may map its group.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    error = failed("cannot map the user into its namespace");
    return false;
  }
  return true;
}

// How often a step is tried again when the kernel could not tell whether a ".." stayed
// beneath the root, as a rename or mount anywhere on the machine meanwhile makes it.
constexpr int kResolveAttempts = 64;

int open_step(int root, const std::string &path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 1;; ++attempt) {
    const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || !(errno == EINTR || (errno == EAGAIN && attempt < kResolveAttempts)))
      return static_cast<int>(fd);
  }
}

}  // namespace

int open_beneath(int root, std::string_view path, std::string &error) {
  Descriptor parent(fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::string reached;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string name(path.substr(start, end - start));
    reached += (reached.empty() ? "" : "/") + name;
    start = end + 1;
    int fd = open_step(root, reached);
    // What is missing is made in the step already opened, which cannot lead out.
    if (fd < 0 && errno == ENOENT && mkdirat(parent.get(), name.c_str(), 0777) == 0)
      fd = open_step(root, reached);
    if (fd < 0) {
      if (errno == EXDEV || errno == ELOOP)
        error = std::string(path) + " leads outside the device tree" +
                (reached.size() < path.size() ? " through " + reached : std::string()) +
                " (a symbolic link to an absolute path, or one whose \"..\" climbs out of "
                "the tree): the host runs on no such tree";
      else if (errno == EEXIST)
        error = (reached == path ? reached : std::string(path) + ": " + reached) +
                " is a symbolic link to nothing in the tree";
      else if (errno == ENOSYS)
        error = "cannot look into the tree without leaving it: the kernel lacks openat2 (5.6)";
      else
        error = failed(reached == path ? reached : std::string(path) + ": " + reached);
      return -1;
    }
    parent = Descriptor(fd);
  }
  return fcntl(parent.get(), F_DUPFD_CLOEXEC, 0);
}

bool bind_directory(int directory, const std::string &target, std::string &error) {
  const Descriptor tree(static_cast<int>(
      open_tree(directory, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
  if (tree.get() < 0 ||
      move_mount(tree.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    error = failed("cannot bind it to " + target);
    return false;
  }
  struct stat opened {}, mounted {};
  if (fstat(directory, &opened) != 0 || stat(target.c_str(), &mounted) != 0 ||
      opened.st_dev != mounted.st_dev || opened.st_ino != mounted.st_ino) {
    error = target + " does not show the directory bound to it";
    return false;
  }
  return true;
}

bool enter_device_tree(const std::string &tree, std::string &error) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      error = failed("no mount namespace of its own (unshare)");
      return false;
    }
  } else if (!enter_own_user_namespace(error)) {
    return false;
  }
  // Nothing mounted here reaches the machine's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = failed("cannot make the mounts private");
    return false;
  }

  // The tree's directories are opened in this namespace, whose mounts they are then made
  // from, and before anything else is made anywhere.
  const Descriptor root(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    error = failed("no device tree at " + tree);
    return false;
  }
  std::vector<Descriptor> sources;
  for (const std::string_view directory : kDirectories) {
    sources.emplace_back(open_beneath(root.get(), directory, error));
    if (sources.back().get() < 0) return false;
  }

  // A scratch file system for the layers, reachable only through the layers once its
  // mount point is gone again.
  std::error_code code;
  std::string scratch = (fs::temp_directory_path(code) / "onvif-host-layers-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) {
    error = failed("no directory for the layers");
    return false;
  }
  const auto give_up = [&](const std::string &why) {
    error = why;
    umount2(scratch.c_str(), MNT_DETACH);
    rmdir(scratch.c_str());
    return false;
  };
  if (mount("onvif-host", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    return give_up(failed("cannot mount a tmpfs for the layers"));

  std::set<fs::path> overlaid;
  int layers = 0;
  for (std::size_t i = 0; i < kDirectories.size(); ++i) {
    const fs::path target = fs::path("/") / kDirectories[i];
    // A directory the machine lacks is made in a writable layer over its nearest parent.
    fs::path parent = target;
    while (!fs::exists(parent, code)) parent = parent.parent_path();
    if (parent != target) {
      const fs::path real = fs::canonical(parent, code);
      if (overlaid.insert(real).second) {
        const fs::path layer = fs::path(scratch) / std::to_string(++layers);
        fs::create_directories(layer / "upper", code);
        fs::create_directories(layer / "work", code);
        const std::string options = "lowerdir=" + real.string() + ",upperdir=" +
                                    (layer / "upper").string() + ",workdir=" +
                                    (layer / "work").string();
        if (mount("onvif-host", real.c_str(), "overlay", 0, options.c_str()) != 0)
          return give_up(failed("cannot lay a layer over " + real.string()));
      }
      fs::create_directories(target, code);
    }
    std::string why;
    if (!bind_directory(sources[i].get(), target.string(), why))
      return give_up(std::string(kDirectories[i]) + " of the tree: " + why);
  }
  umount2(scratch.c_str(), MNT_DETACH);
  rmdir(scratch.c_str());
  return true;
}

}  // namespace wsuh::onvif
