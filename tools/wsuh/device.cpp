// SPDX-License-Identifier: MIT
#include "tools/wsuh/device.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <array>

#include "common/device_paths.h"
#include "common/file_replace.h"
#include "common/glib_owners.h"
#include "tools/wsuh/device_lock.h"
#include "tools/wsuh/sample_device.h"

namespace wsuh::sandbox {
namespace {

// Files the library writes; a fresh device has none of them.
constexpr std::array<std::string_view, 3> kLibraryFiles = {kUsersFilePath, kCurrentPolicyPath,
                                                           kUrlPolicyPath};

// Directories of a device tree, the library's among them even while they are empty.
constexpr std::array<std::string_view, 4> kDirectories = {
    "/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd", "/etc/wsd"};

bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// Empty but for the command's own lock file.
bool is_empty_directory(const std::string &path) {
  // A directory that cannot be opened counts as not empty, so layout_refusal() turns it down
  // unless forced.
  GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir == nullptr) return false;
  const gchar *name = g_dir_read_name(dir);
  // Entries come in no set order, yet one skip is enough: with the lock file and a.txt, either the
  // first read or the second gives a.txt; with the lock file alone the second read gives null.
  if (name != nullptr && g_str_equal(name, kLockFileName)) name = g_dir_read_name(dir);
  g_dir_close(dir);
  return name == nullptr;
}

// One file is enough, so what remains of a partial tree counts as a tree too.
bool any_device_file(const std::string &root) {
  for (const auto file : kLibraryFiles)
    if (exists(tree_path(root, file))) return true;
  for (const auto &file : sample_device_files())
    if (exists(root + "/" + std::string(file.path))) return true;
  return false;
}

}  // namespace

std::string default_device_root() {
  const char *state = g_getenv("XDG_STATE_HOME");
  // A relative or empty XDG_STATE_HOME is passed over like an unset one, so the result does not
  // hang on the working directory.
  GUniquePtr<gchar> base(state != nullptr && g_path_is_absolute(state)
                             ? g_strdup(state)
                             : g_build_filename(g_get_home_dir(), ".local", "state", nullptr));
  GUniquePtr<gchar> root(g_build_filename(base.get(), "wsuh", "device", nullptr));
  return root.get();
}

// Plain joining, so `device_path` must bring its leading slash: "/tmp/d" and "/etc/wsd" give
// "/tmp/d/etc/wsd". The / operator of fs::path would drop the root before an absolute path.
std::string tree_path(const std::string &root, std::string_view device_path) {
  return root + std::string(device_path);
}

bool holds_device_tree(const std::string &root) {
  return g_file_test(tree_path(root, kDefaultPolicyPath).c_str(), G_FILE_TEST_IS_REGULAR);
}

std::string layout_refusal(const std::string &root, bool force) {
  // This refusal holds under `force` too; the two below do not.
  if (exists(root) && !g_file_test(root.c_str(), G_FILE_TEST_IS_DIR))
    return root + " exists and is no directory";
  // Asked before the emptiness test, which such a directory fails as well, so that the message can
  // warn about the users.
  if (!force && any_device_file(root))
    return "a device tree is already there: " + root +
           " (add --force to lay out the sample device afresh; its users go)";
  // A root that does not exist yet passes, and so does one holding just the lock file, which a
  // command may have put there before it lays out.
  if (!force && exists(root) && !is_empty_directory(root))
    return root +
           " is not empty and holds no device tree: choose a new or empty "
           "directory (or add --force to lay the device out beside what is there)";
  return "";
}

// Nothing is rolled back: a failure partway leaves the directories and files made so far, and a
// later call without `force` may then refuse the root.
Layout lay_out_device(const std::string &root, bool force) {
  Layout layout;
  layout.error = layout_refusal(root, force);
  if (!layout.error.empty()) return layout;
  for (const auto dir : kDirectories) {
    const std::string path = tree_path(root, dir);
    if (g_mkdir_with_parents(path.c_str(), 0755) != 0) {
      layout.error = "cannot create " + path + ": " + g_strerror(errno);
      return layout;
    }
  }
  for (const auto file : kLibraryFiles) {
    const std::string path = tree_path(root, file);
    // A file that is absent is no error. Removal comes before the sample files are written, so no
    // old users or current policy stand beside the new defaults.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) && g_remove(path.c_str()) != 0) {
      layout.error = "cannot remove " + path + ": " + g_strerror(errno);
      return layout;
    }
  }
  for (const auto &file : sample_device_files()) {
    // Sample paths are joined with a slash of their own, unlike the device paths tree_path()
    // takes; `written` gets the slash in front for the same reason.
    const std::string path = root + "/" + std::string(file.path);
    GUniquePtr<GError> error;
    // Durable, as the library writes its own files: GLib's g_file_set_contents syncs no
    // new file, and a power cut could leave the device's default policy all zero.
    if (!replace_file(path.c_str(), file.contents.data(), file.contents.size(),
                      FileMode::from_umask(0666), Durability::durable, out(error))) {
      layout.error = error->message;
      return layout;
    }
    layout.written.push_back("/" + std::string(file.path));
  }
  layout.ok = true;
  return layout;
}

}  // namespace wsuh::sandbox
