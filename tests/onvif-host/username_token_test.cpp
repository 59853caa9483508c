// SPDX-License-Identifier: MIT
// The host's WS-Security UsernameToken check, with the passwords a real client library
// cannot send (it hashes ASCII and does not escape XML): any bytes, through real XML.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/support/device_tree.h"
#include "tools/onvif-host/hashing.h"
#include "tools/onvif-host/settings.h"
#include "tools/onvif-host/soap.h"
#include "tools/onvif-host/username_token.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/onvif-host/users_file_text.h"

namespace wsuh::onvif {
namespace {

using test::DeviceTest;
using test::DeviceTree;

// How far Created may lie in the past, 5 minutes, and on the next line how far ahead of the clock,
// 30 seconds. Both bounds are themselves still accepted.
constexpr GTimeSpan kWindow = 300 * G_TIME_SPAN_SECOND;
constexpr GTimeSpan kAhead = 30 * G_TIME_SPAN_SECOND;
// 2026-01-01T00:00:00Z
constexpr gint64 kNow = G_GINT64_CONSTANT(1767225600) * G_TIME_SPAN_SECOND;
// The library starts on a policy of its own, so that it has nothing to complain about.
constexpr char kPolicy[] = "[http://www.onvif.org/ver10/device/wsdl]\nGetUsers=8\n";

// Sends tokens along the host's own path: a TokenXml becomes an envelope, read_envelope() and
// read_username_token() take it apart, and the checker judges it against the users stored on the
// device tree. The time is passed in, so no test depends on the real clock. One checker serves a
// whole test and remembers nonces between calls, which the replay tests rely on and the others
// must avoid by using different nonces.
class UsernameTokenTest : public DeviceTest {
 protected:
  // Users stored the way the users file stores them, all administrators.
  void store_users(const std::vector<std::pair<std::string, std::string>> &users) {
    // The files are written before the library is started, so that it starts on these users and
    // this policy.
    std::vector<StoredUser> stored;
    for (const auto &[name, password] : users) stored.push_back({name, password, 8});
    DeviceTree::write(DevicePath::users_file, users_file_text(stored));
    DeviceTree::write(DevicePath::default_policy, kPolicy);
    DeviceTree::write(DevicePath::current_policy, kPolicy);
    wssecurity_uh_init();
  }
  // One user "alice" with this password.
  void store(const std::string &password) { store_users({{"alice", password}}); }

  // Returns a value, so it can use only EXPECT and not ASSERT, which needs a void function. The
  // request ends with this call while the token is used after it, so the token must hold its own
  // copies and not point into the XML.
  static TokenLookup read(const TokenXml &xml, UsernameToken &token) {
    SoapRequest request;
    EXPECT_EQ(read_envelope(xml.envelope(), request), EnvelopeProblem::none);
    return read_username_token(request.header, token);
  }

  // Expects the token to be readable and then returns what the checker says. A token the host
  // cannot read at all belongs in a test that calls read() instead.
  TokenVerdict verdict(const TokenXml &xml, gint64 now = kNow) {
    UsernameToken token;
    EXPECT_EQ(read(xml, token), TokenLookup::found);
    return checker_.check(token, now);
  }

  // The last number is how many nonces are kept for one user, as the test with a share of 2 shows.
  // It is large enough here that the other tests never fill it.
  TokenChecker checker_{kWindow, kAhead, 64};
};

TEST(PasswordDigest, IsBase64OfSha1OverNonceCreatedAndPassword) {
  std::string nonce;
  gsize length = 0;
  // The nonce is hashed as the bytes it decodes to and not as base64 text. The length is kept
  // because decoded bytes may include a NUL.
  guchar *bytes = g_base64_decode("LKqI6G/AikKCQrN0zqZFlg==", &length);
  nonce.assign(reinterpret_cast<const char *>(bytes), length);
  g_free(bytes);
  EXPECT_EQ(password_digest(nonce, "2010-09-16T07:50:45Z", "userpassword"),
            "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
  // The password's bytes as they are: UTF-8 here.
  EXPECT_EQ(password_digest("0123456789abcdef", kCreated, "p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC"),
            "ERSzbPBMAOpSp145odT1WTAs5c0=");
}

TEST(SameSecret, ComparesWholeTextsOfAnyLength) {
  EXPECT_TRUE(same_secret("secret", "secret"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("secret", "secreT"));
  EXPECT_FALSE(same_secret("secret", "secret "));
  EXPECT_FALSE(same_secret("secret", ""));
  // The texts differ only after a NUL, so a comparison that stopped there as C strings do would
  // call them equal.
  EXPECT_FALSE(same_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// Passwords of any bytes the users file can hold, each sent as a digest and as text.
const std::vector<std::string> kPasswords = {
    "p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC",  // UTF-8, 2- and 3-byte characters
    "\xF0\x9F\x94\x91 key",                // a 4-byte character
    "<&>\"' ]]>",                          // everything XML escapes
    "a:b%c#d",                             // the users file's own separators
    "  padded  ",                          // white space at both ends
    std::string(64, 'x'),                  // the longest password
    "\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9\xC3\xA9t\xC3\xA9",
};

TEST_F(UsernameTokenTest, DigestAndTextOfAnyPasswordBytesAreAccepted) {
  for (const std::string &password : kPasswords) {
    SCOPED_TRACE(password);
    // Rewrites the users file and starts the library anew for each password; the cleanup at the
    // end of the loop pairs with this start.
    store(password);
    // Both tokens use their default nonces, which the previous round has already spent for alice.
    // Without a new checker the second password would be answered with replayed.
    checker_ = TokenChecker(kWindow, kAhead, 64);
    EXPECT_EQ(verdict(digest_token(password)), TokenVerdict::accepted);
    EXPECT_EQ(verdict(text_token(password)), TokenVerdict::accepted);
    wssecurity_uh_cleanup();
  }
}

TEST_F(UsernameTokenTest, ThePasswordMustMatchByteForByte) {
  const std::string stored = "p\xC3\xA4ssw\xC3\xB6rd";
  store(stored);
  const std::string latin1 = "p\xE4ssw\xF6rd";  // the same characters in another encoding
  // Every digest here has its own nonce, so that the password alone decides the verdict.
  EXPECT_EQ(verdict(digest_token(latin1, "nonce-1")), TokenVerdict::wrong_credentials);
  // Has the stored first umlaut but a plain o where the stored password has the second.
  EXPECT_EQ(verdict(digest_token("pässword", "nonce-2")), TokenVerdict::wrong_credentials);
  EXPECT_EQ(verdict(text_token(stored + " ")), TokenVerdict::wrong_credentials);
  // An empty password is a wrong one and not a missing part, so the verdict is not incomplete.
  EXPECT_EQ(verdict(text_token("")), TokenVerdict::wrong_credentials);
  // The right password is still accepted after four wrong ones.
  EXPECT_EQ(verdict(digest_token(stored, "nonce-3")), TokenVerdict::accepted);
}

TEST_F(UsernameTokenTest, AnUnknownUserIsRefusedLikeAWrongPassword) {
  store("secret");
  TokenXml token = digest_token("secret");
  token.username = "Alice";  // names are case-sensitive
  EXPECT_EQ(verdict(token), TokenVerdict::wrong_credentials);
  EXPECT_EQ(checker_.remembered_nonces(kNow), 0u);  // a refused token leaves no nonce behind
}

TEST_F(UsernameTokenTest, ATokenNeedsNonceAndCreated) {
  store("secret");
  struct Case {
    const char *what;
    TokenXml token;
    bool nonce, created;
  };
  const Case cases[] = {
      {"a digest without Nonce", digest_token("secret"), false, true},
      {"a digest without Created", digest_token("secret"), true, false},
      {"a text without Nonce", text_token("secret"), false, true},
      {"a text without Created", text_token("secret"), true, false},
      {"a bare text", text_token("secret"), false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TokenXml token = c.token;
    if (!c.nonce) token.nonce_element.reset();
    if (!c.created) token.created.reset();
    EXPECT_EQ(verdict(token), TokenVerdict::incomplete);
  }
  EXPECT_EQ(checker_.remembered_nonces(kNow), 0u);
}

TEST_F(UsernameTokenTest, ANonceOfMoreThan64BytesIsRefused) {
  store("secret");
  EXPECT_EQ(verdict(digest_token("secret", std::string(65, 'n'))), TokenVerdict::nonce_too_long);
  EXPECT_EQ(checker_.remembered_nonces(kNow), 0u);
  EXPECT_EQ(verdict(digest_token("secret", std::string(64, 'n'))), TokenVerdict::accepted);
}

TEST_F(UsernameTokenTest, CreatedMustLieWithinTheWindowOfTheClock) {
  store("secret");
  struct Case {
    const char *what;
    gint64 offset;
    TokenVerdict expected;
  };
  // The bounds belong to the window: 300 seconds old and 30 seconds ahead are accepted, 301 and 31
  // are not.
  const Case cases[] = {
      {"at the clock", 0, TokenVerdict::accepted},
      {"as old as the window", -kWindow, TokenVerdict::accepted},
      {"as far ahead as allowed", kAhead, TokenVerdict::accepted},
      {"a second too old", -kWindow - G_TIME_SPAN_SECOND, TokenVerdict::outside_window},
      {"a second too far ahead", kAhead + G_TIME_SPAN_SECOND, TokenVerdict::outside_window},
      // Such a nonce would have to be kept twice the window.
      {"as far ahead as the window", kWindow, TokenVerdict::outside_window},
      {"an hour old", -G_TIME_SPAN_HOUR, TokenVerdict::outside_window},
  };
  // Counted up so that each case brings a new nonce. With the same one, a later case could be
  // answered with replayed and say nothing about its time.
  int nonce = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string created = iso8601(kNow + c.offset);
    EXPECT_EQ(verdict(digest_token("secret", "nonce-" + std::to_string(++nonce), created)),
              c.expected);
  }
  // One o'clock at an offset of one hour is midnight UTC, which is exactly kNow. A time without a
  // zone is refused as malformed instead of being taken for UTC.
  EXPECT_EQ(verdict(digest_token("secret", "zone", "2026-01-01T01:00:00+01:00")),
            TokenVerdict::accepted);
  EXPECT_EQ(verdict(digest_token("secret", "no zone", "2026-01-01T00:00:00")),
            TokenVerdict::malformed_created);
  EXPECT_EQ(verdict(digest_token("secret", "no date", "yesterday")),
            TokenVerdict::malformed_created);
}

TEST_F(UsernameTokenTest, ANonceIsRefusedAgainUntilItsCreatedLeavesTheWindow) {
  store("secret");
  const TokenXml token = digest_token("secret", "once");
  EXPECT_EQ(verdict(token), TokenVerdict::accepted);
  EXPECT_EQ(verdict(token), TokenVerdict::replayed);
  // Created is now exactly 300 seconds old and still inside the window, so the nonce must still be
  // remembered. One microsecond later the time alone refuses the token. There is no moment between
  // the two at which it would be accepted again.
  EXPECT_EQ(verdict(token, kNow + kWindow), TokenVerdict::replayed);
  EXPECT_EQ(verdict(token, kNow + kWindow + 1), TokenVerdict::outside_window);
  // The same nonce under another Created is the same nonce.
  EXPECT_EQ(verdict(digest_token("secret", "once", iso8601(kNow + G_TIME_SPAN_SECOND))),
            TokenVerdict::replayed);
  // A text token with a nonce is guarded the same way.
  TokenXml text = text_token("secret");
  text.nonce_element = base64("text nonce");
  EXPECT_EQ(verdict(text), TokenVerdict::accepted);
  EXPECT_EQ(verdict(text), TokenVerdict::replayed);
}

// Two clients of one account: one busy, stamping now, the other's clock behind. The
// cache as the host sets it up holds all the busy one sends within the window, so the
// other is taken, anywhere within the window.
TEST_F(UsernameTokenTest, AClientBehindIsTakenWhileAnotherOfItsUserIsBusy) {
  store("secret");
  checker_ = TokenChecker(kWindow, kAhead, nonce_share(Settings{}));
  const gint64 now = kNow + kWindow;  // so that the one behind may lie a whole window back
  for (int i = 0; i < 4200; ++i)
    ASSERT_EQ(verdict(digest_token("secret", "busy " + std::to_string(i), iso8601(now)), now),
              TokenVerdict::accepted) << i;
  for (const int behind : {3, 10, 300}) {
    const std::string created = iso8601(now - behind * G_TIME_SPAN_SECOND);
    EXPECT_EQ(verdict(digest_token("secret", "behind " + std::to_string(behind), created), now),
              TokenVerdict::accepted) << behind << " s behind";
  }
  EXPECT_EQ(verdict(digest_token("secret", "busy 0", iso8601(now)), now), TokenVerdict::replayed);
}

// A share too small for what its user sends: the oldest nonces go, and what is stamped no
// later than they were is refused from then on, a nonce sent first at that moment among it.
TEST_F(UsernameTokenTest, AFullShareLetsTheOldestNoncesGoAndTheWindowStartAfterThem) {
  store_users({{"alice", "secret"}, {"bob", "bob's secret"}});
  checker_ = TokenChecker(kWindow, kAhead, 2);
  const auto at = [](int seconds) { return iso8601(kNow + seconds * G_TIME_SPAN_SECOND); };
  const gint64 now = kNow + 10 * G_TIME_SPAN_SECOND;
  for (const auto &[nonce, second] : {std::pair{"first", 1}, {"second", 2}, {"third", 3}})
    EXPECT_EQ(verdict(digest_token("secret", nonce, at(second)), now), TokenVerdict::accepted) << nonce;
  EXPECT_EQ(checker_.remembered_nonces(kNow), 1u) << "the first two went together";
  for (const auto &[nonce, second] : {std::pair{"first", 1}, {"unseen", 1}, {"second", 2}})
    EXPECT_EQ(verdict(digest_token("secret", nonce, at(second)), now), TokenVerdict::before_window)
        << nonce;
  EXPECT_EQ(verdict(digest_token("secret", "third", at(3)), now), TokenVerdict::replayed);
  EXPECT_EQ(verdict(digest_token("secret", "fourth", at(4)), now), TokenVerdict::accepted);
  // The share is full again: a nonce as old as those kept is taken, and the two kept go
  // with the window moving past them all; sent again, it is refused every time.
  EXPECT_EQ(verdict(digest_token("secret", "late", at(3)), now), TokenVerdict::accepted);
  for (int again = 0; again < 3; ++again)
    EXPECT_EQ(verdict(digest_token("secret", "late", at(3)), now), TokenVerdict::before_window)
        << again;
  EXPECT_EQ(verdict(digest_token("secret", "fourth", at(4)), now), TokenVerdict::before_window);
  // Alice's share neither blocks bob nor is pushed out by his, and bob may send a nonce
  // alice has sent.
  for (const char *nonce : {"first", "bob's own", "bob's third"}) {
    TokenXml bob = digest_token("bob's secret", nonce, at(1));
    bob.username = "bob";
    EXPECT_EQ(verdict(bob, now), TokenVerdict::accepted) << nonce;
  }
  EXPECT_EQ(verdict(digest_token("secret", "fifth", at(5)), now), TokenVerdict::accepted);
  EXPECT_EQ(verdict(digest_token("secret", "fifth", at(5)), now), TokenVerdict::replayed);
  // Once all have left the window, alice starts afresh.
  const gint64 later = kNow + kWindow + 6 * G_TIME_SPAN_SECOND;
  EXPECT_EQ(verdict(digest_token("secret", "first", iso8601(later)), later), TokenVerdict::accepted);
}

TEST_F(UsernameTokenTest, PasswordNonceAndCreatedOfMoreThan256BytesAreReadNoFurther) {
  store("secret");
  struct Case {
    const char *what;
    TokenXml token;
    TokenVerdict expected;
  };
  std::vector<Case> cases;
  cases.push_back({"a text password of 256 bytes", text_token(std::string(256, 'p')),
                   TokenVerdict::wrong_credentials});
  cases.back().token.created = iso8601(kNow);
  cases.push_back({"a text password of 257 bytes", text_token(std::string(257, 'p')),
                   TokenVerdict::oversized});
  cases.back().token.created = iso8601(kNow);
  cases.push_back({"a nonce text of 257 bytes", digest_token("secret"), TokenVerdict::oversized});
  cases.back().token.nonce_element = std::string(257, 'A');
  // 256 bytes are read: a nonce of 192 bytes is then refused for its own length.
  cases.push_back({"a nonce text of 256 bytes", digest_token("secret"), TokenVerdict::nonce_too_long});
  cases.back().token.nonce_element = std::string(256, 'A');
  // A Created of 256 bytes is read, and found to be no time.
  const std::string created = iso8601(kNow).insert(19, "." + std::string(256 - 21, '0'));
  cases.push_back({"a Created of 256 bytes", digest_token("secret", "n256", created),
                   TokenVerdict::malformed_created});
  cases.push_back({"a Created of 257 bytes", digest_token("secret", "n", std::string(257, '1')),
                   TokenVerdict::oversized});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(c.token), c.expected);
  }
  EXPECT_EQ(checker_.remembered_nonces(kNow), 0u);
}

// The proof runs for a user name nobody has as for a real user, on a password of the
// host's own: the refusal costs what a wrong password costs.
TEST_F(UsernameTokenTest, AnUnknownUsersRequestRunsTheSameProof) {
  store("secret");
  struct Ran {
    int times = 0;
    std::string stored;
  };
  const auto proof = [](gpointer data, const gchar *stored) -> gint {
    auto &ran = *static_cast<Ran *>(data);
    ++ran.times;
    ran.stored = stored != nullptr ? stored : "";
    return 0;
  };
  Ran known, unknown;
  EXPECT_EQ(validate_password_evenly({proof, &known}, "alice"), 0);
  EXPECT_EQ(validate_password_evenly({proof, &unknown}, "nobody"), 0);
  EXPECT_EQ(known.times, 1);
  EXPECT_EQ(known.stored, "secret");
  EXPECT_EQ(unknown.times, 1);
  EXPECT_FALSE(unknown.stored.empty());
}

// Only the reading is tested, so no users are stored and the checker is not asked.
TEST_F(UsernameTokenTest, OnlyTheSecurityHeaderForThisNodeCounts) {
  const TokenXml token = digest_token("secret");
  // Builds the same token addressed to a role. The attribute takes the place of the default
  // mustUnderstand, so the cases differ from each other in the role alone.
  const auto for_role = [&](const std::string &role) {
    TokenXml addressed = token;
    addressed.security_attributes = " s:role=\"" + role + "\"";
    return addressed.security();
  };
  const std::string roles = "http://www.w3.org/2003/05/soap-envelope/role/";
  struct Case {
    const char *what;
    std::string header;
    TokenLookup expected;
  };
  // No role means the same as the ultimate receiver. A header for someone else is passed over as
  // if it were not there, whether or not one for this node follows. Two for this node make the
  // request unusable, so the host never has to choose between two identities.
  const Case cases[] = {
      {"no role", token.security(), TokenLookup::found},
      {"the next node", for_role(roles + "next"), TokenLookup::found},
      {"the ultimate receiver", for_role(roles + "ultimateReceiver"), TokenLookup::found},
      {"no node", for_role(roles + "none"), TokenLookup::absent},
      {"another role", for_role("urn:example:gateway"), TokenLookup::absent},
      {"another role's, then this node's", for_role("urn:example:gateway") + token.security(),
       TokenLookup::found},
      {"two for this node", token.security() + for_role(roles + "next"), TokenLookup::unusable},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SoapRequest request;
    ASSERT_EQ(read_envelope(token.envelope(c.header), request), EnvelopeProblem::none);
    UsernameToken read;
    EXPECT_EQ(read_username_token(request.header, read), c.expected);
  }
}

TEST_F(UsernameTokenTest, TokensTheHostCannotReadAreUnusable) {
  store("secret");
  struct Case {
    const char *what;
    TokenXml token;
  };
  // Each case starts from a correct token and spoils a single field, so that field must be the
  // reason for the result.
  std::vector<Case> cases;
  cases.push_back({"unknown password type", digest_token("secret")});
  cases.back().token.type = "urn:example:PasswordHash";
  cases.push_back({"nonce in hex", digest_token("secret")});
  cases.back().token.nonce_encoding = "urn:example:HexBinary";
  cases.push_back({"nonce not base64", digest_token("secret")});
  cases.back().token.nonce_element = "not base64!";
  cases.push_back({"empty nonce", digest_token("secret")});
  // An element that is there but empty is unusable, whereas a token without the element is found
  // and then judged incomplete.
  cases.back().token.nonce_element = "";
  cases.push_back({"empty user name", digest_token("secret")});
  cases.back().token.username = "";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    UsernameToken token;
    // The tokens stop at the reading and never reach the checker.
    EXPECT_EQ(read(c.token, token), TokenLookup::unusable);
  }

  // A Security header for this node that holds no UsernameToken is unusable and not absent. The
  // request is therefore not taken for an anonymous one.
  SoapRequest request;
  ASSERT_EQ(
      read_envelope("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>"
                    "<wsse:Security xmlns:wsse=\"" +
                        std::string(ns::kWsse) +
                        "\"/>"
                        "</s:Header><s:Body><a/></s:Body></s:Envelope>",
                    request),
      EnvelopeProblem::none);
  UsernameToken token;
  EXPECT_EQ(read_username_token(request.header, token), TokenLookup::unusable);
}

TEST_F(UsernameTokenTest, NoSecurityHeaderIsAnAnonymousRequest) {
  // The envelope has no Header element at all, so read_username_token() must cope with whatever
  // read_envelope() leaves in request.header in that case.
  SoapRequest request;
  ASSERT_EQ(read_envelope("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                          "<s:Body><a/></s:Body></s:Envelope>",
                          request),
            EnvelopeProblem::none);
  UsernameToken token;
  EXPECT_EQ(read_username_token(request.header, token), TokenLookup::absent);
}

TEST_F(UsernameTokenTest, APasswordTypeDefaultsToText) {
  store("secret");
  TokenXml token = text_token("secret");
  // Without a Type the password is compared as plain text. Nonce and Created stay in the token, as
  // a text password needs them too.
  token.type.reset();
  EXPECT_EQ(verdict(token), TokenVerdict::accepted);
}

}  // namespace
}  // namespace wsuh::onvif
