// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include <wssecurity_uh.h>

namespace {

// Exercises the check of a single user record and the mapping from internal level bits back to
// ONVIF levels. A table of records drives the first test, which fills a freshly allocated record
// from each row, validates it and compares the result, the level and both texts. The other tests
// cover a fresh record, a second validation, null arguments and the bit mapping. A successful
// validation rewrites the level in place, from the ONVIF number to the internal bit, so the same
// field means different things before and after the call.
struct RecordCase {
  const char *label;
  const char *username;
  const char *password;
  gint32 level;
  gint expected;
  // Equals level in every row that expects an error, since a refused record keeps its level. In
  // the OK rows it is the internal bit: 8 for 0, 4 for 1 and 2 for 2.
  gint32 level_after;
};

std::string repeat(const char *piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// These strings must stay above the table, which stores their c_str() pointers: objects at
// namespace scope are initialized in the order they are defined in a file.
const std::string k64 = repeat("a", 64);
const std::string k65 = repeat("a", 65);
// Below 64 when counted in characters, so only a count of bytes refuses it.
const std::string kTwoByte33 = repeat("\xc3\xa9", 33);  // 33 characters, 66 bytes
// Two faults in one text, 65 bytes and a byte that UTF-8 never uses, so the result tells which
// check comes first.
const std::string k65Broken = repeat("a", 64) + "\xff";

// Rows with two faults pin down the order of the checks. A 65-byte name with level 3 must answer
// USERNAME_TOO_LONG, not ANONYMOUS_NOT_ALLOWED.
const RecordCase kRecordCases[] = {
    {"administrator", "alice", "secret", 0, WSSECURITY_UH_OK, 8},
    {"operator", "alice", "secret", 1, WSSECURITY_UH_OK, 4},
    {"user", "alice", "secret", 2, WSSECURITY_UH_OK, 2},
    {"anonymous", "alice", "secret", 3, WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED, 3},
    {"level 4", "alice", "secret", 4, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 4},
    {"level unset", "alice", "secret", 5, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 5},
    {"level -1", "alice", "secret", -1, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, -1},
    {"level 100", "alice", "secret", 100, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 100},
    {"name of 64 bytes", k64.c_str(), "secret", 0, WSSECURITY_UH_OK, 8},
    {"name of 65 bytes", k65.c_str(), "secret", 0, WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, 0},
    {"name of 66 bytes in 33 characters", kTwoByte33.c_str(), "secret", 0,
     WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, 0},
    {"password of 64 bytes", "alice", k64.c_str(), 0, WSSECURITY_UH_OK, 8},
    {"password of 65 bytes", "alice", k65.c_str(), 0, WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG, 0},
    {"empty password", "alice", "", 0, WSSECURITY_UH_ERROR_PASSWORD_MISSING, 0},
    {"no password", "alice", nullptr, 0, WSSECURITY_UH_ERROR_PASSWORD_MISSING, 0},
    {"empty name before missing password", "", nullptr, 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    {"length before level", k65.c_str(), "secret", 3, WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, 3},
    {"no name", nullptr, "secret", 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    // "*" is everyone in the URL policy; names that merely hold it are names like others.
    {"name *", "*", "secret", 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    {"name * before missing password", "*", nullptr, 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    {"name **", "**", "secret", 0, WSSECURITY_UH_OK, 8},
    {"name * with a blank", " *", "secret", 2, WSSECURITY_UH_OK, 2},
    {"name a*", "a*", "secret", 1, WSSECURITY_UH_OK, 4},
    // The distribution service takes only UTF-8 texts.
    {"name not UTF-8", "b\xff" "d", "secret", 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    {"name not UTF-8 before missing password", "b\xff" "d", nullptr, 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    {"name too long before not UTF-8", k65Broken.c_str(), "secret", 0, WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, 0},
    {"password not UTF-8", "alice", "p\xc3(w", 0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 0},
    {"password not UTF-8 before level", "alice", "p\xc3(w", 3, WSSECURITY_UH_ERROR_INVALID_ARGUMENT, 3},
};

TEST(ValidateUser, ChecksNameThenPasswordThenLevelAndRewritesOnlyOnSuccess) {
  for (const RecordCase &c : kRecordCases) {
    SCOPED_TRACE(c.label);
    wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
    // g_strdup gives NULL for NULL, so the rows without a name or password reach the validation
    // with null fields.
    user->username = g_strdup(c.username);
    user->password = g_strdup(c.password);
    user->level = c.level;
    EXPECT_EQ(wssecurity_uh_validate_user(user), c.expected);
    EXPECT_EQ(user->level, c.level_after);
    // EXPECT_STREQ takes two null pointers as equal, which the rows without a name or password
    // need.
    EXPECT_STREQ(user->username, c.username);
    EXPECT_STREQ(user->password, c.password);
    wssecurity_uh_free_user_info(user);
  }
}

TEST(ValidateUser, FreshRecordIsRefusedForItsUnsetLevel) {
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  EXPECT_EQ(user->username, nullptr);
  EXPECT_EQ(user->password, nullptr);
  EXPECT_EQ(user->level, WSSECURITY_UH_ONVIF_LEVEL_UNSET);
  // With a valid name and password filled in, the unset level is the only reason left to refuse
  // the record.
  user->username = g_strdup("alice");
  user->password = g_strdup("secret");
  EXPECT_EQ(wssecurity_uh_validate_user(user), WSSECURITY_UH_ERROR_INVALID_ARGUMENT);
  wssecurity_uh_free_user_info(user);
}

// The second call reads the rewritten level as an ONVIF level again. 0 has become 8 and 1 has
// become 4, both refused, while 2 stays 2 and passes once more.
TEST(ValidateUser, SecondValidationOnlyPassesForUser) {
  for (auto [onvif, expected_second] : {std::pair{0, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
                                        std::pair{1, WSSECURITY_UH_ERROR_INVALID_ARGUMENT},
                                        std::pair{2, WSSECURITY_UH_OK}}) {
    wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
    user->username = g_strdup("alice");
    user->password = g_strdup("secret");
    user->level = onvif;
    ASSERT_EQ(wssecurity_uh_validate_user(user), WSSECURITY_UH_OK);
    EXPECT_EQ(wssecurity_uh_validate_user(user), expected_second) << "ONVIF level " << onvif;
    wssecurity_uh_free_user_info(user);
  }
}

TEST(ValidateUser, NullRecordIsInvalidAndFreeingNullDoesNothing) {
  EXPECT_EQ(wssecurity_uh_validate_user(nullptr), WSSECURITY_UH_ERROR_INVALID_ARGUMENT);
  wssecurity_uh_free_user_info(nullptr);
  wssecurity_uh_free_user_info(wssecurity_uh_allocate_user_info());
}

TEST(ConvertLevel, HighestBitDecides) {
  // The highest of the bits 8, 4, 2 and 1 wins: 6 is 4 + 2 and gives 1. Higher bits do not count:
  // 16 alone gives 5, as 0 does, and 24 is 16 + 8 and gives 0.
  const std::pair<gint, gint> cases[] = {{0, 5}, {1, 3}, {2, 2}, {3, 2}, {4, 1}, {6, 1},
                                         {8, 0}, {14, 0}, {15, 0}, {16, 5}, {24, 0}};
  for (auto [bits, onvif] : cases)
    EXPECT_EQ(wssecurity_uh_convert_user_level_from_internal(bits), onvif) << "bits " << bits;
}

}  // namespace
