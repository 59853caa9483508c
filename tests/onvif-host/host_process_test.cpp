// SPDX-License-Identifier: MIT
// The host as a process of its own on a device tree, started as a daemon is: a tree whose
// directories lead outside it is refused before anything is made or written, what is
// bound is the directory that was checked, a user change goes through whoever runs the
// host, and without the kernel's random source the host does not start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_owners.h"
#include "tests/onvif-host/distribution.h"
#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/onvif-host/users_file_text.h"
#include "tests/support/child_answer.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"
#include "tests/support/user_namespace.h"
#include "tools/onvif-host/device_namespace.h"
#include "tools/private-bus/private_bus.h"

namespace wsuh::onvif {
namespace {

namespace fs = std::filesystem;
using test::DeviceTree;

// A host started here ends with the test, whatever becomes of the test.
void end_with_the_test(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// A host process: its id, its standard output (the listening line) and error.
struct HostProcess {
  private_bus::Program program;
  int errors = -1;
  std::optional<guint> port;  // once it listens

  HostProcess() = default;
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;
  ~HostProcess() {
    private_bus::stop_program(program);
    if (errors >= 0) close(errors);
  }

  // Ends it, if it still runs, and its exit status (-1 when it did not exit).
  int end() {
    if (port) kill(program.pid, SIGTERM);
    return private_bus::wait_program(program);
  }

  // What it wrote on its standard error, once it has ended.
  std::string error_text() {
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(errors, chunk, sizeof chunk)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }
};

// Starts the host on `tree`, and waits for it to listen or to end.
void start_host(const std::string &tree, HostProcess &host, GSpawnChildSetupFunc setup = end_with_the_test) {
  std::vector<std::string> argv = {WSUH_ONVIF_HOST, "--device", tree, "--port", "0"};
  std::vector<gchar *> args;
  for (std::string &arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  GError *error = nullptr;
  GPid pid = 0;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, args.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                       setup, nullptr, &pid, nullptr, &host.program.stdout_fd,
                                       &host.errors, &error))
      << error->message;
  host.program.pid = pid;
  const auto line = private_bus::read_line(host.program.stdout_fd, private_bus::kStartTimeoutMs);
  constexpr std::string_view kListening = "onvif-host listening on ";
  if (!line || line->rfind(kListening, 0) != 0) return;
  GUniquePtr<GUri> uri(g_uri_parse(line->substr(kListening.size()).c_str(), G_URI_FLAGS_NONE, nullptr));
  if (uri) host.port = static_cast<guint>(g_uri_get_port(uri.get()));
}

class HostOnATree : public test::DeviceTest {};

#if defined(__x86_64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr __u32 kAuditArch = AUDIT_ARCH_ARM;
#else
constexpr __u32 kAuditArch = 0;
#endif

// getrandom answers ENOSYS, as on a kernel without it; every other call goes through.
sock_filter kNoGetrandom[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// The exit status of a child whose filter the kernel refused.
constexpr int kNoFilter = 121;

void without_getrandom(gpointer) {
  end_with_the_test(nullptr);
  sock_fprog program{static_cast<unsigned short>(std::size(kNoGetrandom)), kNoGetrandom};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(kNoFilter);
}

TEST_F(HostOnATree, WithoutTheKernelsRandomSourceTheHostDoesNotStart) {
  if (kAuditArch == 0) GTEST_SKIP() << "no system call filter for this architecture here";
  HostProcess host;
  start_host(tree_.root(), host, without_getrandom);
  const bool listened = host.port.has_value();
  const int status = host.end();
  if (status == kNoFilter) GTEST_SKIP() << "the kernel takes no system call filter here";
  EXPECT_FALSE(listened) << "the host started without keys of the kernel's";
  EXPECT_EQ(status, 1);
  const std::string errors = host.error_text();
  EXPECT_NE(errors.find("no keys from the kernel's random source (getrandom: Function not implemented)"),
            std::string::npos)
      << errors;
}

// Whether this process could make the mount namespace that the host makes for a tree.
bool host_may_enter_trees() {
  const test::ChildAnswer child = test::child_answer([] {
    std::string reason;
    return test::private_mount_namespace(reason) ? std::string() : reason;
  });
  return child.failure.empty() && child.answer.empty() && WIFEXITED(child.status);
}

#define SKIP_WITHOUT_TREES()                                            \
  if (!host_may_enter_trees()) GTEST_SKIP() << "the host cannot run on a device tree here"

constexpr char kPolicy[] =
    "[http://www.onvif.org/ver10/device/wsdl]\n"
    "GetDeviceInformation=e\nCreateUsers=8\n";

std::string create_user(const std::string &user, const std::string &password) {
  const std::string tt = " xmlns=\"http://www.onvif.org/ver10/schema\"";
  return "<CreateUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><User><Username" + tt +
         ">" + user + "</Username><Password" + tt + ">" + password + "</Password><UserLevel" +
         tt + ">User</UserLevel></User></CreateUsers>";
}

std::string token(const std::string &user, const std::string &password, const std::string &nonce) {
  const std::string created = iso8601(g_get_real_time());
  TokenXml xml = digest_token(password, nonce, created);
  xml.username = user;
  return xml.security();
}

// As root or not: the host's login on the bus names the user the bus sees, so the
// distribution service takes the change.
TEST_F(HostOnATree, AUserChangeGoesThroughWhoeverRunsTheHost) {
  SKIP_WITHOUT_TREES();
  std::string error;
  Distribution distribution;
  ASSERT_TRUE(distribution.start(error)) << error;
  DeviceTree::write(DevicePath::users_file, users_file_text({{"admin", "Adm1n-pass", 8}}));
  DeviceTree::write(DevicePath::default_policy, kPolicy);
  DeviceTree::write(DevicePath::current_policy, kPolicy);
  HostProcess host;
  start_host(tree_.root(), host);
  ASSERT_TRUE(host.port) << host.error_text();
  Connection change(*host.port);
  change.send(soap_post("/onvif/device_service",
                        soap_envelope(token("admin", "Adm1n-pass", "change"),
                                      create_user("carol", "C4rol-pass"))));
  const Reply changed = change.receive();
  EXPECT_EQ(changed.status, 200u) << changed.fault();
  Connection use(*host.port);
  use.send(soap_post("/onvif/device_service",
                     soap_envelope(token("carol", "C4rol-pass", "use"),
                                   "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>")));
  EXPECT_EQ(use.receive().status, 200u);
  EXPECT_NE(DeviceTree::read(DevicePath::users_file).find("carol"), std::string::npos);
}

// A directory of the test's own, removed with what it holds at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    GUniquePtr<gchar> made(g_dir_make_tmp("wsuh-host-process-XXXXXX", nullptr));
    path_ = made.get();
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Every path below `directory`, made or not by whom it may concern.
std::vector<std::string> everything_in(const std::string &directory) {
  std::vector<std::string> found;
  std::error_code code;
  for (auto it = fs::recursive_directory_iterator(directory, code);
       !code && it != fs::recursive_directory_iterator(); it.increment(code))
    found.push_back(it->path().string());
  return found;
}

TEST(HostProcess, ATreeWhoseDirectoriesLeadOutsideItIsRefusedBeforeAnythingIsWritten) {
  SKIP_WITHOUT_TREES();
  struct Case {
    const char *link;    // in the tree
    const char *target;  // "/" for the outside directory, else a relative path
  };
  const Case cases[] = {
      {"etc/ws/security", "/"},
      {"etc/ws", "/"},
      {"etc", "/"},
      {"etc/ws/security", "../../../outside"},
      {"usr/etc/defaultfiles", "/"},
      {"var/run", "/"},
      {"var/run/wsd", "/"},
      {"etc/wsd", "/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    TemporaryDirectory scratch;
    const std::string tree = scratch.path() + "/tree", outside = scratch.path() + "/outside";
    fs::create_directories(fs::path(tree + "/" + c.link).parent_path());
    fs::create_directory(outside);
    fs::create_directory_symlink(std::string(c.target) == "/" ? outside : c.target,
                                 tree + "/" + c.link);
    HostProcess host;
    start_host(tree, host);
    EXPECT_FALSE(host.port) << "the host ran on the tree";
    EXPECT_EQ(host.end(), 1);
    const std::string errors = host.error_text();
    EXPECT_NE(errors.find("leads outside the device tree"), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.link), std::string::npos) << errors;
    EXPECT_EQ(everything_in(outside), std::vector<std::string>{});
  }
}

TEST(HostProcess, ALinkThatStaysInsideTheTreeIsFollowed) {
  SKIP_WITHOUT_TREES();
  TemporaryDirectory scratch;
  const std::string tree = scratch.path();
  fs::create_directories(tree + "/etc/ws");
  fs::create_directories(tree + "/data/security");
  fs::create_directory_symlink("../../data/security", tree + "/etc/ws/security");
  HostProcess host;
  start_host(tree, host);
  EXPECT_TRUE(host.port) << host.error_text();
  host.end();
}

// The directory that was opened is the one bound, even when its path leads elsewhere by
// the time of the mount: no check of a path can be raced past.
TEST(DeviceNamespace, WhatIsBoundIsTheDirectoryOpenedWhateverItsPathBecameSince) {
  TemporaryDirectory scratch;
  const std::string tree = scratch.path() + "/tree", outside = scratch.path() + "/outside",
                    target = scratch.path() + "/target";
  for (const std::string &directory : {tree + "/etc/ws/security", outside, target})
    fs::create_directories(directory);
  const test::ChildAnswer child = test::child_answer([&]() -> std::string {
    std::string reason;
    if (!test::private_mount_namespace(reason)) return "skip: " + reason;
    const int root = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int opened = open_beneath(root, "etc/ws/security", reason);
    if (opened < 0) return "not opened: " + reason;
    // The checked directory moves away, and a link outside takes its place.
    std::error_code code;
    fs::rename(tree + "/etc/ws/security", tree + "/etc/ws/moved", code);
    fs::create_directory_symlink(outside, tree + "/etc/ws/security", code);
    if (code) return "not swapped: " + code.message();
    if (!bind_directory(opened, target, reason)) return "not bound: " + reason;
    test::write_file(target + "/ws_users", "admin:secret\n");
    return "";
  });
  ASSERT_TRUE(child.failure.empty()) << child.failure;
  if (child.answer.rfind("skip: ", 0) == 0) GTEST_SKIP() << child.answer;
  ASSERT_EQ(child.answer, "");
  EXPECT_EQ(test::read_file(tree + "/etc/ws/moved/ws_users"), "admin:secret\n");
  EXPECT_EQ(everything_in(outside), std::vector<std::string>{});
}

}  // namespace
}  // namespace wsuh::onvif
