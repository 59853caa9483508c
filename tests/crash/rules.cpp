// SPDX-License-Identifier: MIT
#include "tests/crash/rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <wssecurity_uh.h>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "policy/policy_file.h"
#include "tests/support/log_capture.h"
#include "users/users_file.h"

namespace wsuh::crash {
namespace {

namespace fs = std::filesystem;

// Compares a device tree laid out on disk with its contents before and after an operation, and
// returns one verdict per broken rule. The path sets of both expected trees drive the work:
// run-time files drop out once a crash is assumed, and each remaining path gets either the
// leftover rule or the missing, torn and lost-answer rules. A separate pass over the users file's
// directory then checks permissions, whatever those trees list. Paths are relative to the root, so
// device constants lose their leading slash before they are compared or joined. The library's own
// parsers only add detail to a torn report and never decide a verdict.
std::string device_file(std::string_view absolute) { return std::string(absolute.substr(1)); }

const std::string &users_file() {
  static const std::string path = device_file(kUsersFilePath);
  return path;
}

bool is_policy_file(const std::string &path) {
  return path == device_file(kCurrentPolicyPath) || path == device_file(kDefaultPolicyPath);
}

// A new file of the library's writer: the name of a device file, the writer's mark and
// the six characters that g_mkstemp() put in place of "XXXXXX".
bool is_leftover(const std::string &path) {
  static constexpr std::string_view kMark = ".wsuh-new.";
  for (std::string_view file : {kUsersFilePath, kCurrentPolicyPath, kUrlPolicyPath}) {
    const std::string name = device_file(file) + std::string(kMark);
    if (path.size() != name.size() + 6 || path.compare(0, name.size(), name) != 0) continue;
    if (std::all_of(path.begin() + static_cast<std::ptrdiff_t>(name.size()), path.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      return true;
  }
  return false;
}

bool is_users_file_leftover(const std::string &path) {
  return is_leftover(path) && path.compare(0, users_file().size(), users_file()) == 0;
}

bool is_volatile(const std::string &path, const Expectation &expectation) {
  return std::any_of(expectation.volatile_directories.begin(), expectation.volatile_directories.end(),
                     [&](const std::string &directory) { return lies_under(path, directory); });
}

// How the library's own reader takes the file.
std::string parser_verdict(const std::string &path, const std::string &full_path, const std::string &data) {
  test::LogCapture log;
  if (path == users_file()) {
    // Only a value destructor is given, so a key must stay valid for as long as its record is in
    // the table.
    GUniquePtr<GHashTable> users(g_hash_table_new_full(
        g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(wssecurity_uh_free_user_info)));
    // The parser gets no length, so it sees the text up to the first zero byte. The policy loader
    // below reads the file from disk instead, which is why both data and full_path are passed in.
    wssecurity_uh_parse_users(users.get(), data.c_str());
    return "the users parser reads " + std::to_string(g_hash_table_size(users.get())) + " users with " +
           std::to_string(log.messages().size()) + " complaints";
  }
  if (is_policy_file(path)) {
    GUniquePtr<GHashTable> policy(wssecurity_uh_load_policy_file(full_path.c_str()));
    if (!policy) return "the policy loader rejects it";
    return "the policy loader reads " + std::to_string(g_hash_table_size(policy.get())) + " entries";
  }
  // Files without a parser here get an empty verdict, and describe_torn then leaves out the
  // semicolon part.
  return "";
}

std::string describe_torn(const std::string &path, const std::string &full_path, const std::string &data,
                          const FileImage *fresh) {
  std::string text;
  // The order of the cases counts. all_of is true for an empty range, so without this first test
  // an empty file would be reported as "0 zero bytes". Later, 40 matching bytes of a 100-byte new
  // file read as "the first 40 of the new file's 100 bytes", while data of equal length is
  // described by its number of zero bytes.
  if (data.empty())
    text = "empty";
  else if (std::all_of(data.begin(), data.end(), [](char byte) { return byte == '\0'; }))
    text = std::to_string(data.size()) + " zero bytes";
  else if (fresh != nullptr && fresh->data.size() > data.size() && fresh->data.compare(0, data.size(), data) == 0)
    text = "the first " + std::to_string(data.size()) + " of the new file's " + std::to_string(fresh->data.size()) +
           " bytes";
  else if (fresh != nullptr && fresh->data.size() == data.size())
    text = std::to_string(std::count_if(data.begin(), data.end(), [](char byte) { return byte == '\0'; })) +
           " of the new file's " + std::to_string(data.size()) + " bytes are zero";
  else
    text = std::to_string(data.size()) + " bytes, neither old nor new";
  const std::string verdict = parser_verdict(path, full_path, data);
  return verdict.empty() ? text : text + "; " + verdict;
}

// Returns null when the tree has no such file, which the caller takes as "did not exist in that
// state". The pointer leads into the tree and is valid only while that entry stays there.
const FileImage *find(const Tree &tree, const std::string &path) {
  const auto file = tree.files.find(path);
  return file == tree.files.end() ? nullptr : &file->second;
}

void check_contents(const std::string &root, const std::string &path, const Expectation &expectation, Moment moment,
                    std::vector<Verdict> &verdicts) {
  const FileImage *old = find(expectation.before, path);
  const FileImage *fresh = find(expectation.after, path);
  const std::string full_path = root + "/" + path;
  const bool present = fs::exists(full_path);
  // A missing file and an empty one both give empty data, so the rules below also have to look at
  // present.
  const std::string data = present ? read_whole_file(full_path) : std::string();

  if (is_leftover(path)) {
    // Nothing reads it: it may go, and be wiped on the way, but once init has answered a
    // copy of the users file may not hold the passwords any more.
    const bool zero = std::all_of(data.begin(), data.end(), [](char byte) { return byte == '\0'; });
    // An empty leftover passes, since all_of holds for no bytes. Copies of the policy files are
    // exempt at any moment, and so is a users file copy until success has been answered.
    if (moment == Moment::crash_after_answer && expectation.answered_success && is_users_file_leftover(path) &&
        present && !zero)
      verdicts.push_back({path, kRuleLeftoverSecrets, std::to_string(data.size()) + " bytes, not all zero"});
    return;
  }
  // A file that only the operation creates has no old image, so its absence is not a fault until
  // success was answered; the last rule covers that case.
  if (!present && old != nullptr) verdicts.push_back({path, kRuleMissing, "the file was there before"});
  // A missing image matches nothing: for a newly created file only the complete new contents pass,
  // not an empty file.
  if (present && !(old != nullptr && old->data == data) && !(fresh != nullptr && fresh->data == data))
    verdicts.push_back({path, kRuleTorn, describe_torn(path, full_path, data, fresh)});
  // This rule adds to the ones above. After an answered success, a torn file yields both a torn
  // and a lost-answer verdict, while intact old contents yield only the latter.
  if (moment == Moment::crash_after_answer && expectation.answered_success && fresh != nullptr &&
      (!present || data != fresh->data)) {
    const char *what = !present ? "the file is missing" : old != nullptr && old->data == data ? "the old contents" : "other contents";
    verdicts.push_back({path, kRuleLostAnswer, what});
  }
}

// The users file holds the passwords, and so does a temporary copy of it.
void check_users_file_modes(const std::string &root, std::vector<Verdict> &verdicts) {
  const fs::path directory = fs::path(root) / parent_of(users_file());
  const std::string name = fs::path(users_file()).filename();
  std::error_code ignored;
  // The error code keeps a missing directory from throwing: the iterator then equals the end and
  // the loop does not run.
  for (const auto &entry : fs::directory_iterator(directory, ignored)) {
    const std::string entry_name = entry.path().filename();
    // Wider than is_leftover: any suffix after the dot counts, so a copy with a longer or shorter
    // ending has its mode checked too.
    if (entry_name != name && entry_name.rfind(name + ".", 0) != 0) continue;
    struct stat info {};
    if (stat(entry.path().c_str(), &info) != 0) continue;
    const unsigned mode = info.st_mode & 07777;
    // Only the last octal digit matters: 0640 passes, 0644 leaves 4 and is reported. The wider
    // mask above keeps the set-id and sticky bits for the message.
    if ((mode & 0007) != 0)
      verdicts.push_back({fs::relative(entry.path(), root).string(), kRuleReadableByOthers, "mode " + octal(mode)});
  }
}

}  // namespace

std::vector<Verdict> check_state(const std::string &root, const Expectation &expectation, Moment moment) {
  // A set, so a path found in both trees is checked once and verdicts come in path order.
  std::set<std::string> paths;
  for (const Tree *tree : {&expectation.before, &expectation.after})
    for (const auto &[path, file] : tree->files)
      if (moment == Moment::running || !is_volatile(path, expectation)) paths.insert(path);
  std::vector<Verdict> verdicts;
  for (const std::string &path : paths) check_contents(root, path, expectation, moment, verdicts);
  check_users_file_modes(root, verdicts);
  return verdicts;
}

}  // namespace wsuh::crash
