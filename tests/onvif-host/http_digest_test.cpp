// SPDX-License-Identifier: MIT
// The host's HTTP Digest: what an answer must be to be taken, and that a nonce is good
// only as the host issued it, until it expires, with a growing count.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "tests/onvif-host/digest_answer.h"
#include "tests/onvif-host/users_file_text.h"
#include "tests/support/device_tree.h"
#include "tools/onvif-host/http_digest.h"

namespace wsuh::onvif {
namespace {

using test::DeviceTest;
using test::DeviceTree;
using Kind = DigestAuth::Result::Kind;

// Both spans are in microseconds, the unit of GLib's monotonic clock. Tests pass the time in as an
// argument, so a nonce's 60 seconds go by without any waiting.
constexpr GTimeSpan kLifetime = 60 * G_TIME_SPAN_SECOND;
constexpr gint64 kStart = 1000 * G_TIME_SPAN_SECOND;  // a monotonic clock's reading

// Checks the helper that plays the client in the tests below, without the host, against published
// values. The nonce count and qop stay at the helper's defaults, so those defaults must agree with
// the example too.
TEST(DigestAnswer, GivesTheRfcExamplesResponses) {
  DigestAnswer answer;
  answer.username = "Mufasa";
  answer.password = "Circle of Life";
  answer.realm = "http-auth@example.org";
  answer.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  answer.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  answer.method = "GET";
  answer.uri = "/dir/index.html";
  answer.algorithm = "MD5";
  EXPECT_EQ(answer.response(), "8ca523f5e9506fed4657c9700eebdbec");
  answer.algorithm = "SHA-256";
  EXPECT_EQ(answer.response(), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

// Gives each test a device tree with two users and a DigestAuth of its own. gtest builds the
// fixture before it calls SetUp, so auth_ exists before the users file is written.
class DigestAuthTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTree::write(DevicePath::users_file,
                      users_file_text({{"admin", "Adm1n-pass", 8}, {"viewer", "V1ewer-pass", 8}}));
    const char policy[] = "[http://www.onvif.org/ver10/device/wsdl]\nGetUsers=8\n";
    DeviceTree::write(DevicePath::default_policy, policy);
    DeviceTree::write(DevicePath::current_policy, policy);
    wssecurity_uh_init();
  }

  // An answer of `user` to a challenge the host issued now.
  DigestAnswer answer(const std::string &user = "admin", gint64 now = kStart) {
    // Each call has the host issue a new nonce, so two answers never share a count. Taking the
    // first challenge is enough, because the challenges of one call carry the same nonce. Realm,
    // method, target and algorithm stay at the helper's defaults, which must fit auth_.
    const std::vector<std::string> challenges = auth_.challenges(false, now);
    DigestAnswer answer;
    answer.username = user;
    answer.password = user == "admin" ? "Adm1n-pass" : "V1ewer-pass";
    answer.nonce = challenge_param(challenges.front(), "nonce");
    return answer;
  }

  // The answer's own method and target are passed as the request's, so the two cannot disagree
  // here. The table of cases calls auth_.check with fixed ones instead, to see a disagreement
  // refused.
  DigestAuth::Result check(const DigestAnswer &answer, gint64 now = kStart) {
    return auth_.check(answer.header().c_str(), answer.method, answer.uri, now);
  }

  // The realm is hashed into a response, so it must equal the helper's default. 64 leaves room for
  // all the right answers a test gives, so nonces are let go for want of room only where a test
  // puts a smaller DigestAuth here.
  DigestAuth auth_{"onvif-host", kLifetime, 64, {"SHA-256", "MD5"}};
};

TEST_F(DigestAuthTest, ChallengesOfferSha256ThenMd5WithOneNonce) {
  const std::vector<std::string> challenges = auth_.challenges(false, kStart);
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenge_param(challenges[0], "algorithm"), "SHA-256");
  EXPECT_EQ(challenge_param(challenges[1], "algorithm"), "MD5");
  for (const std::string &challenge : challenges) {
    // rfind from position 0 can match only at the start, so this asks that the challenge begins
    // with the scheme and one space.
    EXPECT_EQ(challenge.rfind("Digest ", 0), 0u) << challenge;
    EXPECT_EQ(challenge_param(challenge, "realm"), "onvif-host");
    EXPECT_EQ(challenge_param(challenge, "qop"), "auth");
    EXPECT_EQ(challenge.find("stale"), std::string::npos);
  }
  // A client may choose either algorithm, so both challenges have to lead to the same nonce. The
  // next call must give another one even though the time passed is the same.
  EXPECT_EQ(challenge_param(challenges[0], "nonce"), challenge_param(challenges[1], "nonce"));
  EXPECT_NE(challenge_param(auth_.challenges(false, kStart)[0], "nonce"),
            challenge_param(challenges[0], "nonce"));
  EXPECT_EQ(challenge_param(auth_.challenges(true, kStart)[0], "stale"), "true");
}

TEST_F(DigestAuthTest, TakesOnlyAnAnswerToItsOwnChallengeForThisRequest) {
  // Each case changes a right answer and gives the header it then sends.
  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas capture nothing. The answer comes by
    // reference and is changed before header() is called, so the response is worked out from the
    // changed fields and the rule named by the case decides, not a hash left over from before.
    std::string (*header)(DigestAnswer &);
    Kind expected;
  };
  const Case cases[] = {
      {"SHA-256", [](DigestAnswer &a) { return a.header(); }, Kind::accepted},
      {"MD5", [](DigestAnswer &a) { a.algorithm = "MD5"; return a.header(); }, Kind::accepted},
      {"MD5 by default", [](DigestAnswer &a) { a.algorithm = ""; return a.header(); },
       Kind::accepted},
      {"scheme and parameter names in capitals",
       [](DigestAnswer &a) {
         // Both strings are 15 characters long, so only the case of the scheme and the first
         // parameter's name changes. The values keep their case, since the response is a hash over
         // them.
         std::string header = a.header();
         header.replace(0, std::string("Digest username").size(), "DIGEST UserName");
         return header;
       },
       Kind::accepted},
      {"a parameter the host does not know", [](DigestAnswer &a) { a.extra = ", opaque=\"x\""; return a.header(); },
       Kind::accepted},
      {"the wrong password", [](DigestAnswer &a) { a.password += " "; return a.header(); },
       Kind::refused},
      {"an unknown user", [](DigestAnswer &a) { a.username = "Admin"; return a.header(); },
       Kind::refused},
      {"another request target",
       [](DigestAnswer &a) { a.uri = "/onvif/media_service"; return a.header(); }, Kind::refused},
      {"another realm", [](DigestAnswer &a) { a.realm = "camera"; return a.header(); },
       Kind::refused},
      {"an algorithm not offered",
       [](DigestAnswer &a) { a.algorithm = "SHA-512-256"; return a.header(); }, Kind::refused},
      {"a session algorithm", [](DigestAnswer &a) { a.algorithm = "MD5-sess"; return a.header(); },
       Kind::refused},
      {"qop auth-int", [](DigestAnswer &a) { a.qop = "auth-int"; return a.header(); },
       Kind::refused},
      {"no qop (RFC 2069)",
       [](DigestAnswer &a) {
         // Written by hand because this form has no qop, nc or cnonce parameter at all.
         return "Digest username=\"admin\", realm=\"onvif-host\", nonce=\"" + a.nonce +
                "\", uri=\"" + a.uri + "\", response=\"" + a.response() + "\"";
       },
       Kind::refused},
      {"a hashed user name", [](DigestAnswer &a) { a.extra = ", userhash=true"; return a.header(); },
       Kind::refused},
      {"a nonce count of 0", [](DigestAnswer &a) { a.nc = "00000000"; return a.header(); },
       Kind::refused},
      {"a short nonce count", [](DigestAnswer &a) { a.nc = "1"; return a.header(); },
       Kind::refused},
      {"a nonce the host never issued",
       [](DigestAnswer &a) {
         // Swapping in '1' for '0' and '0' for anything else makes sure that the digit changes and
         // that the nonce keeps its length and its hex form. The refusal then comes from its
         // content.
         a.nonce.back() = a.nonce.back() == '0' ? '1' : '0';
         return a.header();
       },
       Kind::refused},
      {"a seal changed",
       [](DigestAnswer &a) {
         a.nonce[0] = a.nonce[0] == '0' ? '1' : '0';
         return a.header();
       },
       Kind::refused},
      {"a stamp changed",
       [](DigestAnswer &a) {
         // Position 40 exists because a nonce has 56 digits, as a later test asserts.
         a.nonce[40] = a.nonce[40] == '0' ? '1' : '0';
         return a.header();
       },
       Kind::refused},
      {"the nonce in capitals",
       [](DigestAnswer &a) {
         // The response is hashed over the nonce as sent, here in capitals. To accept it the host
         // must hash the text it received, yet recognise the nonce whatever the case of its
         // digits.
         for (char &c : a.nonce) c = g_ascii_toupper(c);
         return a.header();
       },
       Kind::accepted},
      {"a cnonce of 256 bytes", [](DigestAnswer &a) { a.cnonce = std::string(256, 'c'); return a.header(); },
       Kind::accepted},
      {"a cnonce of 257 bytes", [](DigestAnswer &a) { a.cnonce = std::string(257, 'c'); return a.header(); },
       Kind::refused},
      {"a header of more than 1024 bytes",
       [](DigestAnswer &a) { a.extra = ", opaque=\"" + std::string(200, 'o') + "\", x1=\"" + std::string(250, 'x') +
                               "\", x2=\"" + std::string(250, 'x') + "\", x3=\"" + std::string(250, 'x') + "\"";
                             // The filler alone is 200 + 3 * 250 = 950 bytes. The nonce's 56 and a
                             // SHA-256 response's 64 bring it to 1070, past 1024. No value is
                             // longer than the 256 bytes accepted for a cnonce above, so the total
                             // length is what counts.
                             return a.header(); },
       Kind::refused},
      {"a nonce of another form",
       [](DigestAnswer &a) { a.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093"; return a.header(); },
       Kind::refused},
      {"a parameter twice", [](DigestAnswer &a) { a.extra = ", nc=00000002"; return a.header(); },
       Kind::refused},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new nonce for each case keeps an accepted count in one from refusing the next.
    DigestAnswer sent = answer();
    const std::string header = c.header(sent);
    // Method and target are literals, not taken from the changed answer, so the case with another
    // target really differs from the request.
    const DigestAuth::Result result =
        auth_.check(header.c_str(), "POST", "/onvif/device_service", kStart);
    EXPECT_EQ(result.kind, c.expected) << result.reason;
    // Holds for the refused cases too: stale is kept for nonces that are too old, and these were
    // issued at the very time of the check.
    EXPECT_FALSE(result.stale);
  }
  // No header at all is absent, which is a different result from a header that cannot be used. The
  // empty string in the list below is already refused.
  EXPECT_EQ(auth_.check(nullptr, "POST", "/", kStart).kind, Kind::absent);
  for (const char *header : {"Basic YWRtaW46QWRtMW4tcGFzcw==", "Digest", "Digest username",
                             "Digest username=\"admin", "Digest a=b c=d", ""}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(auth_.check(header, "POST", "/", kStart).kind, Kind::refused);
  }
}

TEST_F(DigestAuthTest, ANonceCountMustGrowAndANonceExpires) {
  DigestAnswer sent = answer();
  EXPECT_EQ(check(sent).kind, Kind::accepted);
  EXPECT_EQ(check(sent).kind, Kind::refused) << "the same header again";
  // Counts may skip: 3 is accepted after 1. From then on 2 is refused, although it was never used.
  sent.nc = "00000003";
  EXPECT_EQ(check(sent).kind, Kind::accepted);
  sent.nc = "00000002";
  EXPECT_EQ(check(sent).kind, Kind::refused) << "a count below the last one";
  sent.nc = "00000004";
  // The lifetime includes its last microsecond: at exactly 60 seconds the nonce still works, and
  // one microsecond later it does not.
  EXPECT_EQ(check(sent, kStart + kLifetime).kind, Kind::accepted) << "at the end of its life";

  // 5 is above the last accepted count of 4, so only the nonce's age can refuse it.
  sent.nc = "00000005";
  const DigestAuth::Result expired = check(sent, kStart + kLifetime + 1);
  EXPECT_EQ(expired.kind, Kind::refused);
  EXPECT_TRUE(expired.stale) << "the right answer to an expired nonce";
  // Stale invites the client to try again with the same password, so a wrong password must not get
  // it, even on an expired nonce.
  sent.password = "wrong";
  EXPECT_FALSE(check(sent, kStart + kLifetime + 1).stale);

  // A nonce of another run (another key) is no nonce of this one.
  DigestAuth other("onvif-host", kLifetime, 4, {"SHA-256"});
  DigestAnswer foreign = answer();
  foreign.nonce = challenge_param(other.challenges(false, kStart)[0], "nonce");
  // The reason is a C string. Making one side a std::string compares the text and not the
  // pointers.
  EXPECT_EQ(check(foreign).reason, std::string("a nonce the host never issued"));
}

TEST_F(DigestAuthTest, ANonceCountsOnceHoweverItsDigitsAreWritten) {
  DigestAnswer sent = answer();
  EXPECT_EQ(check(sent).kind, Kind::accepted);
  // The response changes with the nonce's text, so this is a new and right header, not a byte for
  // byte repeat. It is refused only if the count is kept for the nonce itself, whatever its
  // spelling.
  for (char &c : sent.nonce) c = g_ascii_toupper(c);
  EXPECT_EQ(check(sent).kind, Kind::refused) << "the same nonce and count in capitals";
  sent.nc = "00000002";
  EXPECT_EQ(check(sent).kind, Kind::accepted);
}

// Workers issue challenges at once, in the same microsecond: a nonce two of them shared
// would take one client's first answer for the other's replay.
TEST_F(DigestAuthTest, ChallengesIssuedOnSeveralThreadsAtOnceEachHaveANonceOfTheirOwn) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before any thread starts, so the references the threads hold stay valid. Each thread
  // appends to its own vector and needs no lock; only auth_ is shared.
  std::vector<std::vector<std::string>> issued(kThreads);
  std::vector<std::thread> threads;
  for (auto &nonces : issued)
    threads.emplace_back([this, &nonces] {
      for (int i = 0; i < kEach; ++i)
        nonces.push_back(challenge_param(auth_.challenges(false, kStart)[0], "nonce"));
    });
  for (std::thread &thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto &nonces : issued) distinct.insert(nonces.begin(), nonces.end());
  // A set keeps one of each value, so a single nonce issued twice would leave fewer than 4 * 500 =
  // 2000.
  EXPECT_EQ(distinct.size(), std::size_t{kThreads} * kEach);
}

TEST_F(DigestAuthTest, ANonceTellsNothingOfTheClockOrTheCountOfChallenges) {
  // Issued in the same microsecond, one after the other: before, their first 16 digits
  // were that microsecond and the next 8 a serial one apart.
  const std::string first = challenge_param(auth_.challenges(false, kStart)[0], "nonce");
  const std::string second = challenge_param(auth_.challenges(false, kStart)[0], "nonce");
  ASSERT_EQ(first.size(), 56u);
  // Two unrelated hex digits agree one time in 16, so about 56 / 16 = 3.5 matches are expected by
  // chance. The limit of 12 leaves room for luck, but a shared run of 16 digits would break it.
  int same = 0;
  for (std::size_t i = 0; i < first.size(); ++i) same += first[i] == second[i];
  EXPECT_LT(same, 12) << first << " " << second;
}

// Each host draws keys of its own: a nonce one issued is forged for another.
TEST_F(DigestAuthTest, ANonceOfAnotherRunIsOneTheHostNeverIssued) {
  const DigestAnswer issued = answer();
  // Accepted here first, which proves the answer right. The other host has the same realm,
  // algorithms, users and time, so only the nonce is left to refuse.
  EXPECT_EQ(check(issued).kind, Kind::accepted);
  DigestAuth other("onvif-host", kLifetime, 64, {"SHA-256", "MD5"});
  const DigestAuth::Result elsewhere = other.check(issued.header().c_str(), issued.method, issued.uri, kStart);
  EXPECT_EQ(elsewhere.kind, Kind::refused);
  EXPECT_STREQ(elsewhere.reason, "a nonce the host never issued");
}

TEST_F(DigestAuthTest, AFullShareLetsTheOldestNoncesGoAndOnlyItsOwnUsers) {
  // Replaces the fixture's object, so every answer below has to be made after this line.
  auth_ = DigestAuth("onvif-host", kLifetime, 4, {"SHA-256"});
  std::vector<DigestAnswer> viewer;
  for (int i = 0; i < 6; ++i) {
    viewer.push_back(answer("viewer", kStart + i));
    EXPECT_EQ(check(viewer.back(), kStart + i).kind, Kind::accepted) << i;
  }
  const DigestAnswer admin_answer = answer("admin", kStart + 6);
  EXPECT_EQ(check(admin_answer, kStart + 6).kind, Kind::accepted) << "another user's share";
  // Three are left: the viewer's fifth and sixth, and the admin's one. The fifth found the four
  // places taken, and the first four made way for it.
  EXPECT_EQ(auth_.remembered_nonces(kStart + 6), 3u) << "the viewer's first four went together";
  // A use of those now is stale, however often it comes, and the client gets a new nonce.
  for (int i : {0, 1, 2, 3, 3}) {
    DigestAnswer again = viewer[static_cast<std::size_t>(i)];
    // A count above the 1 already used, so the refusal cannot be for a replay. Index 3 comes twice
    // to show that a refused use does not bring the nonce back.
    again.nc = "00000002";
    const DigestAuth::Result old = check(again, kStart + 7);
    EXPECT_EQ(old.kind, Kind::refused) << i;
    EXPECT_TRUE(old.stale) << i;
  }
  // The kept ones still count, and refuse a replay.
  EXPECT_EQ(check(viewer[5], kStart + 7).kind, Kind::refused);
  DigestAnswer next = viewer[5];
  next.nc = "00000002";
  EXPECT_EQ(check(next, kStart + 7).kind, Kind::accepted);
  // Only a right answer takes a place.
  DigestAnswer wrong = answer("admin", kStart + 8);
  wrong.password = "guess";
  EXPECT_EQ(check(wrong, kStart + 8).kind, Kind::refused);
  EXPECT_EQ(auth_.remembered_nonces(kStart + 8), 3u);
  // Expired nonces go.
  EXPECT_EQ(check(answer("viewer", kStart + kLifetime + 10), kStart + kLifetime + 10).kind,
            Kind::accepted);
  // The last nonce remembered before this was issued at kStart + 6 and expired after kStart + 6
  // plus the lifetime. At 10 past the lifetime only the one just accepted remains.
  EXPECT_EQ(auth_.remembered_nonces(kStart + kLifetime + 10), 1u);
}

TEST_F(DigestAuthTest, OffersTheAlgorithmsItIsToldInTheirOrderAndTakesNoOther) {
  struct Case {
    std::vector<std::string> offered;
    std::vector<std::string> challenged;
  };
  const Case cases[] = {
      {{"SHA-256", "MD5"}, {"SHA-256", "MD5"}},
      {{"MD5", "SHA-256"}, {"MD5", "SHA-256"}},
      {{"MD5"}, {"MD5"}},
      {{"SHA-256"}, {"SHA-256"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.challenged.front());
    // A new object for each case, with the algorithms in the order given. Both algorithms are then
    // tried against it, so a case that offers one also shows the other refused.
    auth_ = DigestAuth("onvif-host", kLifetime, 64, c.offered);
    std::vector<std::string> challenged;
    for (const std::string &challenge : auth_.challenges(false, kStart))
      challenged.push_back(challenge_param(challenge, "algorithm"));
    EXPECT_EQ(challenged, c.challenged);
    for (const char *algorithm : {"SHA-256", "MD5"}) {
      // A new answer for each algorithm, so the second does not reuse the first one's nonce and
      // count.
      DigestAnswer sent = answer();
      sent.algorithm = algorithm;
      const bool offered = std::find(c.offered.begin(), c.offered.end(), algorithm) != c.offered.end();
      EXPECT_EQ(check(sent).kind, offered ? Kind::accepted : Kind::refused) << algorithm;
    }
  }
}

}  // namespace
}  // namespace wsuh::onvif
