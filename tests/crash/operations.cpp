// SPDX-License-Identifier: MIT
#include "tests/crash/operations.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tests/crash/crash_states.h"
#include "tests/crash/recorder.h"
#include "tests/distribution/requests.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"

namespace wsuh::crash {
namespace {

using test::DeviceTree;
using File = DevicePath;

constexpr char kUsersFile[] = "#Version 1.0\nalice:S3cure-pass:8\nbob:b0b-pass:4\n";

// The sample device's default policy: every operation of six services, a file of some
// sectors, as a camera ships one.
const std::string &default_policy() {
  static const std::string text = read_whole_file(WSUH_SAMPLE_DEFAULT_POLICY);
  return text;
}

// The default policy without one of its operations, which init then adds back.
std::string policy_lacking(const std::string &line) {
  std::string text = default_policy();
  const std::size_t at = text.find(line + "\n");
  if (at != std::string::npos) text.erase(at, line.size() + 1);
  return text;
}

void distribution_service() {
  static test::PrivateBus bus;
  static test::DistributionService service(bus);
}

void lay_out(const char *current_policy, const char *users_file) {
  DeviceTree::write(File::default_policy, default_policy());
  if (current_policy != nullptr) DeviceTree::write(File::current_policy, current_policy);
  if (users_file != nullptr) {
    DeviceTree::write(File::users_file, users_file);
    chmod(DeviceTree::path(File::users_file).c_str(), 0640);
  }
}

// A device running with its policy and users, the URL policy generated as at boot.
void running_device(const char *users_file) {
  distribution_service();
  lay_out(default_policy().c_str(), users_file);
  wssecurity_uh_init();
  wssecurity_uh_init_url_policy();
}

bool change_and_persist(gint (*change)(GHashTable *), wssecurity_uh_change kind, test::UserSpec onvif,
                        test::UserSpec internal);

// The device tree's root, which the device paths lie under.
std::string device_root() {
  const std::string path = DeviceTree::path(File::users_file);
  return path.substr(0, path.size() - kUsersFilePath.size());
}

// The device as a power cut leaves it between the new users file of a persisted change
// and its rename, with everything before the rename on disk: the change is run and
// recorded, and its record replayed up to the rename. Beside it, a policy file's new
// file of the same kind, and files of other names that init must leave alone.
void crash_before_renames() {
  running_device(kUsersFile);
  const std::string root = device_root();
  const Tree before = Tree::read(root);
  std::vector<Event> events;
  {
    Recording recording(root);
    change_and_persist(wssecurity_uh_create_users, WSSECURITY_UH_CHANGE_CREATE,
                       {"carol", "c4rol-pass", WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR},
                       {"carol", "c4rol-pass", WSSECURITY_UH_LEVEL_ADMIN});
    events = recording.stop();
  }
  wssecurity_uh_cleanup();
  const TraceResult result = build_trace(before, events, ModelOptions{512, {"var/run"}});
  if (!result.trace) return;  // the run then finds no leftover, and the rules say so
  const std::string users_rename = "rename(" + std::string(kUsersFilePath.substr(1)) + ".";
  std::size_t rename = 0;
  while (rename < result.trace->calls.size() && result.trace->calls[rename].rfind(users_rename, 0) != 0) ++rename;
  const Tree crashed = live_tree(before, *result.trace, rename);
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry, ignored);
  crashed.lay_out(root);

  const std::string users = DeviceTree::path(File::users_file);
  const std::string policy = DeviceTree::path(File::current_policy);
  test::write_file(policy + ".wsuh-new.x7Yz20", policy_lacking("GetStreamUri=e"));
  for (const char *kept : {".bak", ".backup", ".250601", ".Ab3dE9", ".wsuh-new.ABCDEFG", ".wsuh-new.AB-DEF"}) {
    test::write_file(users + kept, kUsersFile);
    chmod((users + kept).c_str(), 0640);
  }
}

bool init() {
  wssecurity_uh_init();
  return true;
}

// A user change as the daemon makes one: the change (distribution, then the table), then
// the host's persist step with the same users.
bool change_and_persist(gint (*change)(GHashTable *), wssecurity_uh_change kind, test::UserSpec onvif,
                        test::UserSpec internal) {
  if (change(test::new_request({onvif})) != WSSECURITY_UH_OK) return false;
  test::Request persisted = test::borrowed_request({internal});
  return wssecurity_uh_write_users_to_files(kind, persisted.get()) == WSSECURITY_UH_OK;
}

bool upload_policy() {
  const GUniquePtr<gchar> upload(
      wssecurity_uh_base64_encode("[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=f\n"));
  return wssecurity_uh_set_access_policy(upload.get()) == WSSECURITY_UH_OK;
}

}  // namespace

const std::vector<Operation> &library_operations() {
  static const std::vector<Operation> operations = {
      {"init, no policy file", [] { lay_out(nullptr, kUsersFile); }, init},
      {"init, empty policy file", [] { lay_out("", kUsersFile); }, init},
      {"init after a crash before the renames", crash_before_renames, init},
      {"init, policy rewritten",
       [] {
         const std::string current = policy_lacking("GetStreamUri=e");
         lay_out(current.c_str(), kUsersFile);
       },
       init},
      {"user create, first user", [] { running_device(nullptr); },
       [] {
         return change_and_persist(wssecurity_uh_create_users, WSSECURITY_UH_CHANGE_CREATE,
                                   {"carol", "c4rol-pass", WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR},
                                   {"carol", "c4rol-pass", WSSECURITY_UH_LEVEL_ADMIN});
       }},
      {"user set", [] { running_device(kUsersFile); },
       [] {
         return change_and_persist(wssecurity_uh_set_users, WSSECURITY_UH_CHANGE_SET,
                                   {"bob", "new-b0b-pass", WSSECURITY_UH_ONVIF_LEVEL_USER},
                                   {"bob", "new-b0b-pass", WSSECURITY_UH_LEVEL_VIEWER});
       }},
      {"user delete", [] { running_device(kUsersFile); },
       [] {
         return change_and_persist(wssecurity_uh_delete_users, WSSECURITY_UH_CHANGE_DELETE,
                                   {"bob", nullptr, WSSECURITY_UH_ONVIF_LEVEL_UNSET},
                                   {"bob", nullptr, WSSECURITY_UH_ONVIF_LEVEL_UNSET});
       }},
      {"policy upload", [] { running_device(kUsersFile); }, upload_policy},
  };
  return operations;
}

}  // namespace wsuh::crash
