// SPDX-License-Identifier: MIT
#include "tools/onvif-host/device_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include "common/device_paths.h"

namespace wsuh::onvif {
namespace {

namespace fs = std::filesystem;

// The directory of a device file, from the root ("etc/ws/security").
constexpr std::string_view directory_of(std::string_view path) {
  return path.substr(1, path.rfind('/') - 1);
}

// The directories of the library's files; the current policy lies beside the users file.
constexpr std::string_view kDirectories[] = {directory_of(kUsersFilePath),
                                             directory_of(kDefaultPolicyPath),
                                             directory_of(kUrlPolicyPath)};

std::string failed(const std::string &what) { return what + ": " + std::strerror(errno); }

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

}  // namespace

bool enter_device_tree(const std::string &tree, std::string &error) {
  std::error_code code;
  const fs::path root = fs::canonical(tree, code);
  if (code) {
    error = "no device tree at " + tree;
    return false;
  }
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

  // A scratch file system for the layers, reachable only through the layers once its
  // mount point is gone again.
  std::string scratch = (fs::temp_directory_path(code) / "onvif-host-layers-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) {
    error = failed("no directory for the layers");
    return false;
  }
  const auto give_up = [&](const std::string &why) {
    error = failed(why);
    umount2(scratch.c_str(), MNT_DETACH);
    rmdir(scratch.c_str());
    return false;
  };
  if (mount("onvif-host", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    return give_up("cannot mount a tmpfs for the layers");

  std::set<fs::path> overlaid;
  int layers = 0;
  for (const std::string_view directory : kDirectories) {
    const fs::path source = root / directory;
    fs::create_directories(source, code);
    const fs::path target = fs::path("/") / directory;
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
          return give_up("cannot lay a layer over " + real.string());
      }
      fs::create_directories(target, code);
    }
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return give_up("cannot bind " + source.string() + " to " + target.string());
  }
  umount2(scratch.c_str(), MNT_DETACH);
  rmdir(scratch.c_str());
  return true;
}

}  // namespace wsuh::onvif
