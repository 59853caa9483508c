// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "policy/namespace_table.h"

namespace wsuh::test {
namespace {

// Checks the lookup between key prefixes such as "trt" and service namespaces in both directions,
// then the helpers that split a table key at its first colon. The standard pairs are compared as
// literal texts, while the prefixes starting with z are only sent to their namespace and back.
// Text without an exact match must give null either way, as must a null pointer.
constexpr char kMedia[] = "http://www.onvif.org/ver10/media/wsdl";

TEST(NamespaceTable, SettingsGroupAndStandardServicesMapBothWays) {
  // The first row is no namespace URI but the name of the settings group, which goes through the
  // same two functions.
  const std::pair<const char *, const char *> rows[] = {
      {"UpdateBehavior", "update"},
      {"http://www.onvif.org/ver10/analytics/wsdl", "tan"},
      {"http://www.onvif.org/ver10/device/wsdl", "tds"},
      {"http://www.onvif.org/ver10/events/wsdl", "tev"},
      {"http://docs.oasis-open.org/wsn/b-2", "wsnt"},
      {"http://www.onvif.org/ver10/imaging/wsdl", "timg"},
      {kMedia, "trt"},
      {"http://www.onvif.org/ver10/ptz/wsdl", "tptz"},
      {"http://www.onvif.org/ver10/accesscontrol/wsdl", "tac"},
      {"http://www.onvif.org/ver10/user/wsdl", "udb"},
      {"http://www.onvif.org/ver10/doorcontrol/wsdl", "tdc"},
      {"http://www.onvif.org/ver10/idpoint/wsdl", "tid"},
      {"http://www.onvif.org/ver10/schedule/wsdl", "sch"},
      {"http://www.onvif.org/ver10/remote/wsdl", "trs"},
  };
  for (const auto &[ns, prefix] : rows) {
    EXPECT_STREQ(wssecurity_uh_prefix_to_namespace(prefix), ns);
    EXPECT_STREQ(wssecurity_uh_namespace_to_prefix(ns), prefix);
  }
}

TEST(NamespaceTable, MatchesAreWholeCaseSensitiveTexts) {
  // Near misses: "tr" and "trtx" would pass a comparison that stops at the shorter text, and "tds
  // " one that trims.
  for (const char *prefix : {"TDS", "Trt", "tr", "trtx", "", "update:", "tds "})
    EXPECT_EQ(wssecurity_uh_prefix_to_namespace(prefix), nullptr) << prefix;
  EXPECT_EQ(wssecurity_uh_prefix_to_namespace(nullptr), nullptr);
  for (const char *ns : {"http://www.onvif.org/ver10/media/wsdl/", "https://www.onvif.org/ver10/media/wsdl",
                         "http://www.onvif.org/ver10/Media/wsdl", "updatebehavior", ""})
    EXPECT_EQ(wssecurity_uh_namespace_to_prefix(ns), nullptr) << ns;
  EXPECT_EQ(wssecurity_uh_namespace_to_prefix(nullptr), nullptr);
}

// Every prefix a table key can carry is found again from its namespace, and none repeats.
TEST(NamespaceTable, MakerRowsAreUniqueLowercaseAndColonFree) {
  // Duplicates collapse in a set, so two prefixes sharing one namespace would leave 21 entries
  // instead of 22.
  std::set<std::string> prefixes;
  std::set<std::string> namespaces;
  for (const char *prefix : {"zact", "zapp", "zaud", "zdsk", "zevx", "zfw", "zgeo", "zio", "zlgt", "zmd",
                             "znas", "zovl", "zprm", "zptz", "zrec", "zra", "zser", "zsir", "zsto", "ztz",
                             "zva", "zweb"}) {
    const gchar *ns = wssecurity_uh_prefix_to_namespace(prefix);
    // Fatal, because a null here would go on to build a std::string below.
    ASSERT_NE(ns, nullptr) << prefix;
    EXPECT_STREQ(wssecurity_uh_namespace_to_prefix(ns), prefix);
    // A key is split at its first colon, so a prefix holding one would be cut short.
    EXPECT_EQ(std::string(prefix).find(':'), std::string::npos);
    for (const char *c = prefix; *c != '\0'; ++c) EXPECT_TRUE(g_ascii_islower(*c)) << prefix;
    prefixes.insert(prefix);
    namespaces.insert(ns);
  }
  EXPECT_EQ(prefixes.size(), 22u);
  EXPECT_EQ(namespaces.size(), 22u);
}

// The part before the colon must be exactly "update": a longer or shorter word fails, but the
// colon itself may be absent.
TEST(NamespaceTable, UpdateKeysAreToldApartByTheirPrefix) {
  EXPECT_TRUE(is_update_key("update:NewOperations"));
  EXPECT_TRUE(is_update_key("update:"));
  EXPECT_TRUE(is_update_key("update"));
  EXPECT_FALSE(is_update_key("updates:NewOperations"));
  EXPECT_FALSE(is_update_key("trt:update"));
  EXPECT_FALSE(is_update_key("upd"));
  EXPECT_EQ(key_prefix("trt:Get:Uri"), "trt");
  EXPECT_EQ(key_name("trt:Get:Uri"), "Get:Uri");
  // Without a colon the name is empty, not the whole key.
  EXPECT_EQ(key_name("nocolon"), "");
}

}  // namespace
}  // namespace wsuh::test
