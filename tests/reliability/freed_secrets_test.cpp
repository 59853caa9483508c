// SPDX-License-Identifier: MIT
// Every copy of a password that the library or the host stand-in makes is wiped before
// its memory is freed: each road runs with the freed-memory scanner armed, and no freed
// block may still hold a password, in clear, encoded for the users file, or in the
// base64 list the host is told. GLib's blocks count too, the whole exchange with the
// distribution service's: the one kind that stays, a smaller buffer that GDBus's
// serializer left as it grew, is counted apart.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"
#include "tests/distribution/requests.h"
#include "tests/reliability/freed_memory_scanner.h"
#include "tests/support/dbus_bus.h"
#include "tests/support/device_tree.h"
#include "tests/support/log_capture.h"
#include "tools/host-standin/host_standin.h"

namespace wsuh::test {
namespace {

using File = DevicePath;
using freed_memory::Armed;

constexpr char kAlice[] = "Alpha-wipe-7Qz1";
constexpr char kAliceBefore[] = "Alpha-old-wipe-0Pq";  // an earlier line of the same name
constexpr char kBob[] = "Bravo:wipe-8Rx2";
constexpr char kBobEncoded[] = "Bravo%3Awipe-8Rx2";
constexpr char kCarolDecodedPart[] = "Charlie-wipe-9";  // its line fails to decode after it
constexpr char kDave[] = "Delta-wipe-3Ty4";
constexpr char kEcho[] = "Echo-wipe-5Uv6";
constexpr char kFrank[] = "Foxtrot-wipe-2Wx7";
// Together longer than a GString's first allocation (128 bytes on GLib 2.74).
constexpr char kGolf[] = "Golf-wipe-long-0123456789-0123456789-0123456789-0123456789-Aa";
constexpr char kHotel[] = "Hotel-wipe-long-0123456789-0123456789-0123456789-0123456789-Bb";
constexpr char kIndia[] = "India-wipe-long-0123456789-0123456789-0123456789-0123456789-Cc";

const std::string kUsersFile = std::string("#Version 1.0\n") + "alice:" + kAliceBefore + ":8\n" +
                               "alice:" + kAlice + ":8\n" + "bob:" + kBobEncoded + ":4\n" +
                               "carol:" + kCarolDecodedPart + "%ZZ:4\n";

std::string base64(const std::string &text) {
  gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
  std::string result = encoded;
  g_free(encoded);
  return result;
}

std::string describe(const std::vector<freed_memory::Found> &found) {
  std::string text;
  for (const auto &hit : found) text += "\n  " + hit.label + " freed unwiped at " + hit.where;
  return text;
}

class FreedSecretsTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTree::write(File::users_file, kUsersFile);
    DeviceTree::write(File::current_policy,
                      "[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\nGetStreamUri=6\n");
    host_standin::set_parameter("root.System.RootPwdSet", "yes");
    freed_memory::look_for({{"alice's password", kAlice},
                            {"alice's earlier password", kAliceBefore},
                            {"bob's password", kBob},
                            {"bob's password encoded", kBobEncoded},
                            {"carol's password, decoded in part", kCarolDecodedPart},
                            {"dave's password", kDave},
                            {"dave's new password", kEcho},
                            {"frank's password", kFrank},
                            {"golf's password", kGolf},
                            {"hotel's password", kHotel},
                            {"india's password", kIndia},
                            {"frank's change for the host, in base64", base64(std::string("frank:") + kFrank + " ")}});
    freed_memory::take_found();
    freed_memory::take_serializer_copies();
  }

  static void expect_nothing_found() {
    const auto found = freed_memory::take_found();
    EXPECT_TRUE(found.empty()) << describe(found);
  }

  LogCapture quiet_;
};

// Where GLib has no unwind tables, the serializer's blocks cannot be told from the
// others, and the roads through D-Bus are not scanned.
#define SKIP_UNLESS_SERIALIZER_COPIES_ARE_TOLD_APART()                                            \
  if (!freed_memory::unwinds_through_glib())                                                    \
  GTEST_SKIP() << "call stacks do not reach through GLib here (no unwind tables): the blocks " \
                  "GDBus's serializer grows out of cannot be told apart"

TEST_F(FreedSecretsTest, ScannerFindsAnUnwipedCopy) {
  gchar *copy = g_strdup(kDave);
  {
    const Armed armed;
    g_free(copy);
  }
  const auto found = freed_memory::take_found();
  ASSERT_EQ(found.size(), 1u) << describe(found);
  EXPECT_EQ(found[0].label, "dave's password");
}

// GLib's copies are findings like the library's: a GVariant's copy of a text is one.
TEST_F(FreedSecretsTest, ScannerFindsAGVariantsOwnCopy) {
  {
    const Armed armed;
    GVariant *variant = g_variant_ref_sink(g_variant_new_string(kDave));
    g_variant_unref(variant);
  }
  const auto found = freed_memory::take_found();
  ASSERT_EQ(found.size(), 1u) << describe(found);
  EXPECT_EQ(found[0].label, "dave's password");
}

// A text the serializer wrote before its buffer grew stays in the block the growth let
// go of: that block, and only that one, is counted apart.
TEST_F(FreedSecretsTest, ScannerTellsTheSerializersGrowthApart) {
  SKIP_UNLESS_SERIALIZER_COPIES_ARE_TOLD_APART();
  GDBusMessage *message = g_dbus_message_new_method_call(nullptr, "/a", nullptr, "M");
  const std::string after(300, 'x');
  g_dbus_message_set_body(message, g_variant_new("(ss)", kDave, after.c_str()));
  gsize size = 0;
  guchar *blob = nullptr;
  {
    const Armed armed;
    blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
  }
  ASSERT_NE(blob, nullptr);
  explicit_bzero(blob, size);
  g_free(blob);
  g_object_unref(message);
  expect_nothing_found();
  EXPECT_EQ(freed_memory::take_serializer_copies(), 1);
}

TEST_F(FreedSecretsTest, LoadReloadAndCleanup) {
  // The text ends at a NUL byte for the parser, but the file's buffer goes on.
  DeviceTree::write(File::users_file, kUsersFile + std::string(1, '\0') + "dave:" + kDave + ":2\n");
  {
    const Armed armed;
    wssecurity_uh_init();
    wssecurity_uh_init();
    wssecurity_uh_cleanup();
  }
  expect_nothing_found();
}

// The whole exchange of each change, its connection, its message, the message's
// serialization and its write: nothing GLib frees holds the password either. Each of
// these messages fits the serializer's buffer once it has grown to 256 bytes, before
// its password is written, so no block is counted apart either, and the test needs no
// call stacks through GLib.
TEST_F(FreedSecretsTest, CreateSetAndDeleteThroughTheWholeExchange) {
  PrivateBus bus;
  DistributionService service(bus);
  wssecurity_uh_init();
  {
    const Armed armed;
    ASSERT_EQ(wssecurity_uh_create_users(new_request({{"dave", kDave, 2}})), WSSECURITY_UH_OK);
    ASSERT_EQ(wssecurity_uh_set_users(new_request({{"dave", kEcho, 1}})), WSSECURITY_UH_OK);
    ASSERT_EQ(wssecurity_uh_delete_users(new_request({{"dave", nullptr, 5}})), WSSECURITY_UH_OK);
    // A change the checks refuse is freed all the same.
    ASSERT_EQ(wssecurity_uh_create_users(new_request({{"dave", kDave, 3}})),
              WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED);
  }
  expect_nothing_found();
  EXPECT_EQ(freed_memory::take_serializer_copies(), 0);
  // The service got the passwords: they did travel.
  ASSERT_EQ(service.calls().size(), 3u);
}

// A message that outgrows the serializer's buffer after its first passwords (three users
// with long passwords, in one change) leaves copies of those in the blocks the growth let
// go of, and nowhere else: what ARCHITECTURE.md says stays.
TEST_F(FreedSecretsTest, AChangeThatOutgrowsTheSerializersBufferLeavesCopiesOnlyThere) {
  SKIP_UNLESS_SERIALIZER_COPIES_ARE_TOLD_APART();
  PrivateBus bus;
  DistributionService service(bus);
  wssecurity_uh_init();
  {
    const Armed armed;
    ASSERT_EQ(wssecurity_uh_create_users(new_request({{"golf", kGolf, 2}, {"hotel", kHotel, 2}, {"india", kIndia, 2}})),
              WSSECURITY_UH_OK);
  }
  expect_nothing_found();
  EXPECT_GT(freed_memory::take_serializer_copies(), 0);
}

TEST_F(FreedSecretsTest, PersistAndTheHostsDigest) {
  wssecurity_uh_init();
  Request frank = borrowed_request({{"frank", kFrank, 8}});
  Request frank_by_name = borrowed_request({{"frank", nullptr, 5}});
  {
    const Armed armed;
    // More changes than the stand-in keeps, so that its oldest records go too.
    for (std::size_t i = 0; i <= host_standin::kKeptDigestCalls; ++i)
      ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, frank.get()),
                WSSECURITY_UH_OK);
    ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_DELETE, frank_by_name.get()),
              WSSECURITY_UH_OK);
    host_standin::reset();
  }
  expect_nothing_found();
}

// The host's list and the users file outgrow a string's first allocation here: they are
// sized before they are built, or their regrowth would leave the earlier copy behind.
TEST_F(FreedSecretsTest, PersistOfTextsLongerThanAStringsFirstAllocation) {
  wssecurity_uh_init();
  Request long_ones = borrowed_request({{"golf", kGolf, 8}, {"hotel", kHotel, 4}, {"india", kIndia, 2}});
  {
    const Armed armed;
    ASSERT_EQ(wssecurity_uh_write_users_to_files(WSSECURITY_UH_CHANGE_CREATE, long_ones.get()), WSSECURITY_UH_OK);
    host_standin::reset();
  }
  expect_nothing_found();
}

TEST_F(FreedSecretsTest, MakingRoomInASecretStringWipesTheBufferItLeaves) {
  GString *text = g_string_new(kGolf);
  {
    const Armed armed;
    reserve_secret(text, 4 * text->allocated_len);
  }
  free_secret_string(text);
  expect_nothing_found();
}

// Each owner of a secret wipes the whole of its allocation before it lets it go, up to
// its last byte, whatever the text up to its NUL covers.
struct WipeCase {
  const char *label;
  // Makes the blocks, filled to their last byte, watches them and lets them go.
  void (*let_go)();
  int blocks;
};

void PrintTo(const WipeCase &row, std::ostream *os) { *os << row.label; }

// A block of a text's size whose every byte, up to the allocation's last, is not zero
// (the owners wipe the allocation without reading it).
gchar *full_text(gsize size) {
  auto *text = static_cast<gchar *>(g_malloc(size));
  // Filled past the size asked for, up to the block's end: the compiler must not know
  // the block's size here, or a fortified build (as a package build compiles the tests)
  // takes the fill for an overflow.
  void *block = text;
  asm volatile("" : "+r"(block));
  memset(block, 'x', malloc_usable_size(text));
  return text;
}

GString *full_string() {
  GString *text = g_string_new(kGolf);
  memset(text->str + text->len, 'x', text->allocated_len - text->len);
  return text;
}

class Wipes : public ::testing::TestWithParam<WipeCase> {};

TEST_P(Wipes, ReachTheLastByteOfTheAllocation) {
  freed_memory::take_wipes();
  GetParam().let_go();
  const freed_memory::Wipes wipes = freed_memory::take_wipes();
  EXPECT_EQ(wipes.whole, GetParam().blocks);
  EXPECT_EQ(wipes.partial, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, Wipes,
    ::testing::Values(WipeCase{"AText",
                               [] {
                                 gchar *text = full_text(40);
                                 freed_memory::watch_wipe_of(text);
                                 free_secret(text);
                               },
                               1},
                      WipeCase{"TheTextsOfAVector",
                               [] {
                                 auto **texts = g_new0(gchar *, 3);
                                 texts[0] = full_text(24);
                                 texts[1] = full_text(100);
                                 freed_memory::watch_wipe_of(texts[0]);
                                 freed_memory::watch_wipe_of(texts[1]);
                                 free_secret_strv(texts);
                               },
                               2},
                      WipeCase{"AStringsBuffer",
                               [] {
                                 GString *text = full_string();
                                 freed_memory::watch_wipe_of(text->str);
                                 free_secret_string(text);
                               },
                               1},
                      WipeCase{"TheBufferAStringGrowsOutOf",
                               [] {
                                 GString *text = full_string();
                                 freed_memory::watch_wipe_of(text->str);
                                 reserve_secret(text, 4 * text->allocated_len);
                                 free_secret_string(text);
                               },
                               1}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(FreedSecretsTest, UrlPolicyAndPasswordCheck) {
  wssecurity_uh_init();
  wssecurity_uh_password_check check{
      [](gpointer, const gchar *stored) -> gint { return g_strcmp0(stored, kAlice) == 0; }, nullptr};
  {
    const Armed armed;
    wssecurity_uh_init_url_policy();
    EXPECT_EQ(wssecurity_uh_validate_password(&check, "alice"), 1);
  }
  expect_nothing_found();
}

}  // namespace
}  // namespace wsuh::test
