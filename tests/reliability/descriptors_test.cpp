// SPDX-License-Identifier: MIT
// Every road that opens files leaves the process's descriptors as it found them, on
// success and on failure, and a process without standard input, whose first open() gets
// descriptor 0, sees every road answer and leave the files as any other process does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <wssecurity_uh.h>

#include "common/base64.h"
#include "common/glib_owners.h"
#include "tests/distribution/requests.h"
#include "tests/support/child_answer.h"
#include "tests/support/device_tree.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

namespace fs = std::filesystem;
using File = DevicePath;

// Runs a table of library calls, the roads, twice each: once in the test process and once in a
// child whose standard input is closed. travel() resets the library and the device tree, lays the
// road out, counts descriptors around the call, and turns the answer, the files left behind and
// the log into one text. The two texts must be equal, so anything that differs between runs by
// chance, such as random file names or directory order, is evened out first.
constexpr char kUsersFile[] = "#Version 1.0\nalice:a:8\n";
constexpr char kDefaults[] = "[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\nGetStreamUri=e\n";

// Listing the directory opens a descriptor that is counted too. It is there in the count before
// and the count after, so the comparison still holds.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The names of the new files a write makes differ from run to run.
std::string without_random_names(std::string text) {
  static constexpr std::string_view kMark = ".wsuh-new.";
  // Masks the six characters after the mark, so .wsuh-new.Ab3dE9 becomes .wsuh-new.XXXXXX. The
  // min() keeps the replacement inside a text that ends sooner.
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1))
    text.replace(at + kMark.size(), std::min<std::size_t>(6, text.size() - at - kMark.size()), "XXXXXX");
  return text;
}

// The device directories' names and files, and the messages logged.
std::string tree_state(const LogCapture &log) {
  std::string state;
  // Whole directories are listed, not just these three files, so a temporary file left behind
  // shows in the comparison.
  for (const File file : {File::users_file, File::default_policy, File::url_policy}) {
    const std::string directory = fs::path(DeviceTree::path(file)).parent_path();
    std::vector<std::string> names = names_in(directory);
    // Directory order is not fixed, and without sorting two equal trees could give different
    // texts.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      const std::string path = directory + "/" + name;
      // symlink_status does not follow links, so a link is reported as no file, like a directory,
      // instead of being read through.
      state += name + (fs::is_regular_file(fs::symlink_status(path)) ? "=" + read_file(path) : " (no file)") + "\n";
    }
  }
  for (const std::string &text : log.texts()) state += "logged: " + text + "\n";
  return without_random_names(state);
}

std::string upload(const char *text) {
  // The string copies the encoded text before the temporary owner frees it at the end of the
  // statement.
  return GUniquePtr<gchar>(wssecurity_uh_base64_encode(text)).get();
}

struct Road {
  const char *label;
  // Runs before descriptors are counted. A road that calls init here leaves it out of the
  // measurement; one that is about init calls it in run.
  void (*lay_out)();
  // Its answers, as text.
  std::string (*run)();
};

// Makes a failing test print the road's label instead of the raw bytes of its pointers.
void PrintTo(const Road &road, std::ostream *os) { *os << road.label; }

void device() {
  DeviceTree::write(File::users_file, kUsersFile);
  DeviceTree::write(File::default_policy, kDefaults);
  DeviceTree::write(File::current_policy, kDefaults);
}

const Road kRoads[] = {
    {"InitRemovingLeftoversAndCompletingThePolicy",
     [] {
       device();
       // GetStreamUri is missing here but present in the default policy, which gives init
       // something to complete.
       DeviceTree::write(File::current_policy, "[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\n");
       write_file(DeviceTree::path(File::users_file) + ".wsuh-new.Ab3dE9", kUsersFile);
       write_file(DeviceTree::path(File::current_policy) + ".wsuh-new.x7Yz20", kDefaults);
       write_file(DeviceTree::path(File::url_policy) + ".wsuh-new.Q0q0Q0", "[x]\n");
     },
     [] {
       wssecurity_uh_init();
       return std::to_string(wssecurity_uh_get_users_size());
     }},
    {"PersistAChange",
     [] {
       device();
       wssecurity_uh_init();
     },
     [] {
       Request carol = borrowed_request({{"carol", "c", 2}});
       return std::to_string(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get()));
     }},
    {"AFailedPersist",
     [] {
       device();
       // init runs while the users file is still a file, so the users load normally and only the
       // later write meets the directory.
       wssecurity_uh_init();
       // A directory in the users file's place: the rename fails.
       DeviceTree::remove(File::users_file);
       fs::create_directory(DeviceTree::path(File::users_file));
     },
     [] {
       Request carol = borrowed_request({{"carol", "c", 2}});
       return std::to_string(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, carol.get()));
     }},
    {"PolicyUploadAndUrlPolicy",
     [] {
       device();
       wssecurity_uh_init();
     },
     [] {
       return std::to_string(
           wssecurity_uh_set_access_policy(upload("[http://www.onvif.org/ver10/media/wsdl]\nGetStreamUri=f\n").c_str()));
     }},
    {"GetThePolicy",
     [] {
       device();
       wssecurity_uh_init();
     },
     [] {
       GUniquePtr<gchar> text;
       const gint result = wssecurity_uh_get_access_policy(out(text));
       return std::to_string(result) + " " + text.get();
     }},
    {"PolicyPathsThatHoldNoPolicyFile",
     [] {
       device();
       DeviceTree::remove(File::current_policy);
       fs::create_directory(DeviceTree::path(File::current_policy));
       DeviceTree::remove(File::default_policy);
       fs::create_directory(DeviceTree::path(File::default_policy));
     },
     [] {
       // init belongs to the measured part here, because it is one of the calls that meet
       // directories where policy files should be.
       wssecurity_uh_init();
       GUniquePtr<gchar> text;
       return std::to_string(wssecurity_uh_get_access_policy(out(text))) + " " +
              std::to_string(wssecurity_uh_get_operation_level("trt:GetStreamUri"));
     }},
};

// Lays the road out afresh, runs it, and tells what it answered and left, or why the
// descriptors did not add up.
std::string travel(const Road &road) {
  // The library is shut down before its files go, so nothing loaded by the previous road carries
  // over into this one.
  wssecurity_uh_cleanup();
  host_standin::reset();
  host_standin::set_parameter("root.System.RootPwdSet", "yes");
  for (const File file : {File::users_file, File::current_policy, File::default_policy, File::url_policy}) {
    const fs::path directory = fs::path(DeviceTree::path(file)).parent_path();
    // Empties the directories completely, so leftovers of the previous run, whatever their names,
    // cannot appear in this run's state.
    for (const auto &entry : fs::directory_iterator(directory)) fs::remove_all(entry.path());
  }
  road.lay_out();
  // Created before the first count and destroyed after the second, so a descriptor it might hold
  // cannot look like a leak.
  LogCapture log;
  const std::size_t before = open_descriptors();
  const std::string answered = road.run();
  // Counted before tree_state() reads the files, so only the road itself is measured.
  const std::size_t after = open_descriptors();
  // This text does not begin with "answered ", so the prefix check in the test fails and prints
  // both counts.
  if (after != before)
    return "descriptors: " + std::to_string(before) + " before, " + std::to_string(after) + " after";
  return "answered " + answered + "\n" + tree_state(log);
}

class Descriptors : public DeviceTest, public ::testing::WithParamInterface<Road> {};

TEST_P(Descriptors, AreLeftAsTheRoadFoundThemAndZeroIsOneLikeAnyOther) {
  const Road &road = GetParam();
  const std::string with_input = travel(road);
  EXPECT_EQ(with_input.rfind("answered ", 0), 0u) << with_input;
  const ChildAnswer child = child_answer(
      [&] {
        // Closed in the child only; the test process keeps its standard input for the roads that
        // follow.
        close(STDIN_FILENO);
        const std::string without_input = travel(road);
        // The road's own descriptors are gone again: the lowest free one is 0 once more.
        const int probe = dup(STDOUT_FILENO);
        close(probe);
        // dup() returns the lowest free descriptor. A road that kept 0 makes the probe something
        // higher, and the text returned instead cannot match the first run.
        return probe == STDIN_FILENO ? without_input : "descriptor 0 is still taken after the road";
      },
      std::chrono::seconds(60));
  ASSERT_EQ(child.failure, "");
  ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
  EXPECT_EQ(child.answer, with_input) << "without standard input";
  wssecurity_uh_cleanup();
}

// The labels become test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Roads, Descriptors, ::testing::ValuesIn(kRoads),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace wsuh::test
