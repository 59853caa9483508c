// SPDX-License-Identifier: MIT
// The sample host's own behaviour beyond what wsuh-host-check holds it to: the encoding it
// writes, its parameter store, the per-thread security record and its helpers, and the
// daemon's hooks.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <wsuh_sample_host.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsuh::test {
namespace {

std::optional<std::string> owned(gchar *text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  g_free(text);
  return copy;
}

TEST(SampleHost, EncodesTheSeparatorsAndTheEscapeAsPercentHex) {
  const std::pair<const char *, const char *> cases[] = {
      {"alice", "alice"},         {"a:b", "a%3Ab"},           {"#admin", "%23admin"},
      {"100%", "100%25"},         {"l1\r\nl2", "l1%0D%0Al2"}, {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a b=c;d", "a b=c;d"}};
  for (const auto &[text, encoded] : cases) {
    EXPECT_EQ(owned(keyfile_encode(text)), encoded) << text;
    EXPECT_EQ(owned(keyfile_decode(encoded)), text) << encoded;
  }
}

TEST(SampleHost, DecodingTakesLowerCaseHexAndRefusesWhatEncodingNeverWrites) {
  EXPECT_EQ(owned(keyfile_decode("a%3ab%23")), "a:b#");
  for (const char *text : {"a:b", "a\nb", "a\rb", "%", "%3", "%G1", "x%0", "%00", "a%00b"})
    EXPECT_EQ(owned(keyfile_decode(text)), std::nullopt) << text;
}

// string_to_guint's verdicts are GLib's strict reading of a decimal number of 32 bits
// (g_ascii_string_to_unsigned) but for one thing: GLib 2.74 lets leading vertical tabs
// through ("\v7", even "\v+7" and "\v-0"), and the contract flags every blank and sign. So
// the sample host keeps its own loop, which is also five times faster on a valid text and
// thirty on a refused one (bench/sample_host_bench.cpp). The texts: every one of one and
// two bytes, the bounds, and random texts of digits, signs and blanks.
TEST(SampleHost, ReadsDecimalNumbersAsGLibsStrictReadingDoes) {
  std::vector<std::string> texts = {"",
                                    "0",
                                    "00",
                                    "4294967295",
                                    "4294967296",
                                    "0004294967295",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "99999999999999999999999999",
                                    "0x10",
                                    "1e3",
                                    "\xd9\xa1",
                                    " 1",
                                    "1 ",
                                    "1\n",
                                    "+1",
                                    "-0",
                                    "\v7",
                                    "\v+7",
                                    "\v-0"};
  for (int first = 1; first < 256; ++first) {
    texts.emplace_back(1, static_cast<char>(first));
    for (int second = 1; second < 256; ++second) texts.push_back({static_cast<char>(first), static_cast<char>(second)});
  }
  GRand *random = g_rand_new_with_seed(28);
  const char alphabet[] = "0123456789012345678901234567890123456789+- \t\v";
  for (int i = 0; i < 20000; ++i) {
    std::string text(g_rand_int_range(random, 1, 26), '0');
    for (char &c : text) c = alphabet[g_rand_int_range(random, 0, sizeof alphabet - 1)];
    texts.push_back(text);
  }
  g_rand_free(random);
  for (const std::string &text : texts) {
    guint64 expected = 0;
    const bool number = g_ascii_string_to_unsigned(text.c_str(), 10, 0, G_MAXUINT32, &expected, nullptr) &&
                        text.find('\v') == std::string::npos;
    gint failed = -1;
    const guint value = string_to_guint(text.c_str(), &failed);
    ASSERT_EQ(failed == 0, number) << testing::PrintToString(text);
    ASSERT_EQ(value, number ? expected : 0u) << testing::PrintToString(text);
  }
}

class ParameterStore : public testing::Test {
 protected:
  ParameterStore() {
    gchar *dir = g_dir_make_tmp("wsuh-sample-host-XXXXXX", nullptr);
    directory_ = dir;
    g_free(dir);
    wsuh_sample_host_set_parameters_file(path("parameters.conf").c_str());
  }
  ~ParameterStore() override {
    wsuh_sample_host_set_parameters_file(nullptr);
    g_unsetenv("WSUH_SAMPLE_HOST_PARAMETERS");
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::string path(const char *name) const { return directory_ + "/" + name; }
  void write(const char *name, const char *text) const {
    ASSERT_TRUE(g_file_set_contents(path(name).c_str(), text, -1, nullptr));
  }
  static std::optional<std::string> root_password_set() {
    return owned(wsd_prm_read_validate("root.System.RootPwdSet", "Yes", "yes", "No", "no", nullptr));
  }

  std::string directory_;
};

TEST_F(ParameterStore, AnswersAnAcceptedValueOfTheGroupBeforeTheLastDot) {
  struct Case {
    const char *file;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"[root.System]\nRootPwdSet=yes\n", "yes"},
      {"[root.System]\nRootPwdSet=No\n", "No"},
      {"[root.System]\nRootPwdSet=maybe\n", std::nullopt},  // not an accepted value
      {"[root.System]\nOther=yes\n", std::nullopt},
      {"[root]\nSystem.RootPwdSet=yes\n", std::nullopt},
      {"RootPwdSet=yes\n", std::nullopt},  // no group: not a key file
  };
  for (const auto &[file, value] : cases) {
    write("parameters.conf", file);
    EXPECT_EQ(root_password_set(), value) << file;
  }
}

TEST_F(ParameterStore, TakesAnyValueWhenNoneIsListedAndReadsTheFileOnEveryCall) {
  write("parameters.conf", "[root.Network]\nHostName=cam-1\n");
  EXPECT_EQ(owned(wsd_prm_read_validate("root.Network.HostName", nullptr)), "cam-1");
  write("parameters.conf", "[root.Network]\nHostName=cam-2\n");
  EXPECT_EQ(owned(wsd_prm_read_validate("root.Network.HostName", nullptr)), "cam-2");
  for (const char *name : {"HostName", ".HostName", "root.Network."})
    EXPECT_EQ(owned(wsd_prm_read_validate(name, nullptr)), std::nullopt) << name;
}

TEST_F(ParameterStore, TheDaemonsPathComesBeforeTheEnvironmentsAndTheBuiltInOne) {
  write("parameters.conf", "[root.System]\nRootPwdSet=yes\n");
  write("from-environment.conf", "[root.System]\nRootPwdSet=no\n");
  g_setenv("WSUH_SAMPLE_HOST_PARAMETERS", path("from-environment.conf").c_str(), TRUE);
  EXPECT_EQ(root_password_set(), "yes");
  wsuh_sample_host_set_parameters_file(nullptr);
  EXPECT_EQ(root_password_set(), "no");
  g_unsetenv("WSUH_SAMPLE_HOST_PARAMETERS");
  // The built-in path: a workstation has no such file.
  if (!g_file_test(WSUH_SAMPLE_HOST_PARAMETERS_FILE, G_FILE_TEST_EXISTS)) {
    EXPECT_EQ(root_password_set(), std::nullopt);
  }
}

TEST(SampleHost, EachThreadSeesTheSecurityRecordItSet) {
  wsd_wssecurity_userdata main_record{};
  main_record.levels = 8;
  wsuh_sample_host_set_userdata(&main_record);
  const wsd_wssecurity_userdata *seen_elsewhere = &main_record;
  const wsd_wssecurity_userdata *seen_own = nullptr;
  std::thread other([&] {
    seen_elsewhere = wsd_get_wssecurity_userdata(nullptr, "tds:GetUsers", nullptr, nullptr);
    wsd_wssecurity_userdata own{};
    wsuh_sample_host_set_userdata(&own);
    seen_own = wsd_get_wssecurity_userdata(nullptr, "tds:GetUsers", nullptr, nullptr) == &own
                   ? &own
                   : nullptr;
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_NE(seen_own, nullptr);
  EXPECT_EQ(wsd_get_wssecurity_userdata(nullptr, "tds:GetUsers", nullptr, nullptr), &main_record);
  wsuh_sample_host_set_userdata(nullptr);
  EXPECT_EQ(wsd_get_wssecurity_userdata(nullptr, "tds:GetUsers", nullptr, nullptr), nullptr);
}

// The whole record is written: a qualifier left from what the daemon's stack held would
// make the library see a mismatch with every rule and refuse an authenticated user.
TEST(SampleHost, TheRecordHelpersWriteEveryFieldTheWayTheLibraryComparesIt) {
  struct Case {
    const char *what;
    void (*fill)(wsd_wssecurity_userdata *);
    std::array<guint32, 10> fields;  // levels, qualifier1 ... qualifier9
  };
  const Case cases[] = {
      {"an authenticated Administrator",
       [](wsd_wssecurity_userdata *record) { wsuh_sample_host_userdata_authenticated(record, 8); },
       {8, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"an authenticated User",
       [](wsd_wssecurity_userdata *record) { wsuh_sample_host_userdata_authenticated(record, 2); },
       {2, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"an anonymous caller", wsuh_sample_host_userdata_anonymous, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    wsd_wssecurity_userdata record;
    std::memset(&record, 0xa5, sizeof record);
    c.fill(&record);
    const std::array<guint32, 10> fields = {
        record.levels,     record.qualifier1, record.qualifier2, record.qualifier3,
        record.qualifier4, record.qualifier5, record.qualifier6, record.qualifier7,
        record.qualifier8, record.qualifier9};
    EXPECT_EQ(fields, c.fields) << c.what;
  }
  wsuh_sample_host_userdata_authenticated(nullptr, 8);  // NULL does nothing
  wsuh_sample_host_userdata_anonymous(nullptr);
}

TEST(SampleHost, TheDaemonsHooksSeeEveryCallAndGiveTheDigestItsResult) {
  wsd_digest_request request{"create", nullptr, 0};
  EXPECT_EQ(wsd_digest(&request), 0);  // no hook: success
  struct Seen {
    const wsd_digest_request *request = nullptr;
    int rtsp_calls = 0;
  } seen;
  wsuh_sample_host_set_digest(
      [](const wsd_digest_request *call, gpointer data) -> gint {
        static_cast<Seen *>(data)->request = call;
        return -1;
      },
      &seen);
  wsuh_sample_host_set_rtsp_read_config(
      [](gpointer data) { ++static_cast<Seen *>(data)->rtsp_calls; }, &seen);
  EXPECT_EQ(wsd_digest(&request), -1);
  EXPECT_EQ(seen.request, &request);
  EXPECT_EQ(wsd_rtsp_read_config(), 0);
  EXPECT_EQ(wsd_rtsp_read_config(), 0);
  EXPECT_EQ(seen.rtsp_calls, 2);
  wsuh_sample_host_set_digest(nullptr, nullptr);
  wsuh_sample_host_set_rtsp_read_config(nullptr, nullptr);
  EXPECT_EQ(wsd_digest(&request), 0);
  EXPECT_EQ(wsd_rtsp_read_config(), 0);
  EXPECT_EQ(seen.rtsp_calls, 2);
}

}  // namespace
}  // namespace wsuh::test
