// SPDX-License-Identifier: MIT
// Runs with libnss-wrapper preloaded: accounts and groups come from tests/data/nss.
#include <gtest/gtest.h>

#include <vector>

#include <wssecurity_uh.h>

#include "tests/support/log_capture.h"

namespace wsuh::test {
namespace {

// Checks which levels accounts and single group names map to: admin gives 8, operator 4 and viewer
// 2. The library hands back an array of five slots and a count of the filled ones, with zeros in
// the rest. map_account() copies both views of that array before freeing it, and leaves them empty
// when the mapping fails. The account tests depend on the wrapper's test data, while the group
// tests pass names in directly.
struct Mapped {
  gint result;
  std::vector<gint32> levels;  // the filled entries
  std::vector<gint32> all;     // every slot of the array
};

Mapped map_account(const char *account) {
  gint32 *levels = nullptr;
  gint32 count = -1;
  Mapped mapped{wssecurity_uh_map_tarel_user_to_onvif_group(account, &levels, &count), {}, {}};
  if (mapped.result == 0) {
    mapped.levels.assign(levels, levels + count);
    // Reads past the count on purpose, so that the tests can check the unused slots too.
    mapped.all.assign(levels, levels + 5);
    g_free(levels);
  }
  return mapped;
}

// Points to a missing wrapper setup, without which account lookups would use the machine's own
// accounts.
TEST(AccountMapping, NssWrapperIsInPlace) {
  ASSERT_NE(g_getenv("NSS_WRAPPER_PASSWD"), nullptr) << "run through ctest";
}

TEST(AccountMapping, GroupsGiveLevelsInTheOrderOfTheGroupList) {
  const struct {
    const char *account;
    std::vector<gint32> levels;
  } cases[] = {
      {"alice", {8, 2}},          // users, admin, viewer
      {"oscar", {4}},             // operator
      {"plain", {}},              // users and "Admin", which differs in case
      {"twice", {8, 8}},          // two groups named admin; admin2 matches nothing
      {"ghost", {}},              // primary group id without an entry: skipped
      {"crowd", {8, 4, 2, 2, 2}}, // more matching groups than slots: the first five
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.account);
    const Mapped mapped = map_account(c.account);
    ASSERT_EQ(mapped.result, 0);
    EXPECT_EQ(mapped.levels, c.levels);
    // For oscar this checks slots 1 to 4; for crowd, which fills all five, it checks nothing.
    for (std::size_t i = c.levels.size(); i < 5; ++i) EXPECT_EQ(mapped.all[i], 0);
  }
}

TEST(AccountMapping, UnknownAccountFailsQuietlyAndLeavesTheOutParameters) {
  LogCapture log;
  // Recognisable starting values show whether a failed call wrote anything.
  gint32 sentinel = 77;
  gint32 *levels = &sentinel;
  gint32 count = 33;
  EXPECT_EQ(wssecurity_uh_map_tarel_user_to_onvif_group("nobody-here", &levels, &count), -1);
  EXPECT_EQ(levels, &sentinel);
  EXPECT_EQ(count, 33);
  EXPECT_EQ(wssecurity_uh_map_tarel_user_to_onvif_group(nullptr, &levels, &count), -1);
  EXPECT_TRUE(log.messages().empty());
}

// An unmatched or null name is no failure: the result is 0 and the count 0, and the zeroed array
// must still be freed.
TEST(GroupMapping, NamesMapExactly) {
  const struct {
    const char *group;
    std::vector<gint32> levels;
  } cases[] = {{"admin", {8}}, {"operator", {4}}, {"viewer", {2}},
               {"root", {}},   {"Admin", {}},     {"admi", {}}, {nullptr, {}}};
  for (const auto &c : cases) {
    gint32 *levels = nullptr;
    gint32 count = -1;
    ASSERT_EQ(wssecurity_uh_map_tarel_group_to_onvif_group(c.group, &levels, &count), 0);
    EXPECT_EQ(std::vector<gint32>(levels, levels + count), c.levels) << (c.group ? c.group : "NULL");
    for (int i = count; i < 5; ++i) EXPECT_EQ(levels[i], 0);
    g_free(levels);
  }
}

// The out-parameter that was given must stay untouched.
TEST(GroupMapping, WithoutAPlaceForTheCountOrTheLevelsItFails) {
  gint32 *levels = nullptr;
  gint32 count = 33;
  EXPECT_EQ(wssecurity_uh_map_tarel_group_to_onvif_group("admin", nullptr, &count), -1);
  EXPECT_EQ(count, 33);
  EXPECT_EQ(wssecurity_uh_map_tarel_group_to_onvif_group("admin", &levels, nullptr), -1);
  EXPECT_EQ(levels, nullptr);
}

}  // namespace
}  // namespace wsuh::test
