// SPDX-License-Identifier: MIT
// The host over HTTP on a loopback port: who gets what answer, HTTP Digest on the services
// and the snapshot, and what one connection may cost it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/onvif-host/digest_answer.h"
#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/support/log_capture.h"
#include "tools/onvif-host/limits.h"
#include "tools/onvif-host/log_text.h"

namespace wsuh::onvif {
namespace {

// The path and the operation's namespace go together: cases sent here take their body from
// device_operation, those for the media path from media_operation.
constexpr char kDevice[] = "/onvif/device_service";
constexpr char kMedia[] = "/onvif/media_service";
// Ends in a slash because the cases append the role's last word, "none" or "ultimateReceiver".
constexpr char kRoles[] = "http://www.w3.org/2003/05/soap-envelope/role/";

// The content is pasted in as it stands, so it must already be well-formed XML. The default
// namespace set here also covers children that name none of their own, such as a bare <Username>.
std::string device_operation(const std::string &name, const std::string &content = "") {
  return "<" + name + " xmlns=\"http://www.onvif.org/ver10/device/wsdl\">" + content + "</" +
         name + ">";
}

// A child such as <ProfileToken> falls into the media namespace through the default xmlns here.
std::string media_operation(const std::string &name, const std::string &content = "") {
  return "<" + name + " xmlns=\"http://www.onvif.org/ver10/media/wsdl\">" + content + "</" +
         name + ">";
}

// A right token of `user`, Created `age` ago, with a nonce of its own.
TokenXml token(const std::string &user, const std::string &password, GTimeSpan age = 0) {
  // Counts through the whole process, so each token carries a nonce no earlier one had ("nonce 1",
  // "nonce 2") and a refusal cannot come from a repeated nonce.
  static int nonces = 0;
  // The age is subtracted from the wall clock, so a negative one gives a Created in the future:
  // -10 minutes is stamped 10 minutes ahead.
  TokenXml xml = digest_token(password, "nonce " + std::to_string(++nonces),
                              iso8601(g_get_real_time() - age));
  // The name can be set after the digest is made, because a UsernameToken digest covers nonce,
  // Created and password but not the user. The cases rely on this to change a name and keep a
  // right digest.
  xml.username = user;
  return xml;
}

// Each call makes a new token. The case with two tokens for one node therefore sends two different
// nonces, each right by itself.
TokenXml admin(GTimeSpan age = 0) { return token("admin", "Adm1n-pass", age); }

// A PasswordText token carries the password itself. This one has a counter of its own, and the
// "text nonce" prefix keeps its values apart from those of token().
TokenXml admin_text(bool nonce_and_created) {
  static int nonces = 0;
  TokenXml xml = text_token("Adm1n-pass", "text nonce " + std::to_string(++nonces));
  xml.username = "admin";
  xml.created = iso8601(g_get_real_time());
  // The comma keeps both resets under the one if. Written as two statements without braces, the
  // second would drop Created from every token.
  if (!nonce_and_created) xml.nonce_element.reset(), xml.created.reset();
  return xml;
}

// The value lands inside the Security start tag, hence the leading space. It depends on the
// envelope binding the prefix s. The token inside stays right, so only the role decides whether
// this node looks at it.
TokenXml for_role(TokenXml xml, const std::string &role) {
  xml.security_attributes = " s:role=\"" + role + "\"";
  return xml;
}

using HostAnswers = HostTest;

// A 401 with challenges goes to a caller with no credentials meant for this node. A token that is
// meant for it but is refused, or whose user the policy refuses, gets a 400 without challenges.
// Operations open to everyone are answered even when the token is bad.
TEST_F(HostAnswers, EachCallerAsItsCredentialsAndThePolicySay) {
  struct Case {
    const char *what;
    std::string header;  // SOAP header blocks
    std::string path, body;
    unsigned status;
    std::string fault;
    // Set only in the rows that expect 401; the default lets the other rows leave it out.
    bool challenged = false;
  };
  const std::string time = device_operation("GetSystemDateAndTime");
  const std::string users = device_operation("GetUsers");
  const std::string capabilities = device_operation("GetCapabilities");
  // The digest stays right and only the name is emptied, so the two rows using it show what a
  // nameless token may still ask for.
  TokenXml unnamed = admin();
  unnamed.username = "";
  // A digest of the right form made from other input. The refusal then comes from comparing
  // digests and not from a malformed value.
  TokenXml wrong = admin();
  wrong.password = password_digest("0", "1", "2");
  const Case cases[] = {
      {"no credentials, an operation for everyone", "", kDevice, time, 200, ""},
      {"no credentials, an operation for users", "", kDevice, users, 401, "ter:NotAuthorized", true},
      {"no credentials and no body", "", kDevice, "", 401, "ter:NotAuthorized", true},
      {"an administrator", admin().security(), kDevice, users, 200, ""},
      {"a user the policy refuses", token("viewer", "V1ewer-pass").security(), kDevice, users, 400,
       "ter:NotAuthorized"},
      {"a wrong password", wrong.security(), kDevice, users, 400, "ter:NotAuthorized"},
      // A client whose clock is off learns the device's time all the same.
      {"a Created 10 minutes old, GetSystemDateAndTime", admin(10 * G_TIME_SPAN_MINUTE).security(),
       kDevice, time, 200, ""},
      {"a Created 10 minutes old, GetUsers", admin(10 * G_TIME_SPAN_MINUTE).security(), kDevice,
       users, 400, "ter:NotAuthorized"},
      {"a Created 10 minutes ahead, GetUsers", admin(-10 * G_TIME_SPAN_MINUTE).security(), kDevice,
       users, 400, "ter:NotAuthorized"},
      {"an empty user name, GetCapabilities", unnamed.security(), kDevice, capabilities, 200, ""},
      {"an empty user name, GetUsers", unnamed.security(), kDevice, users, 400, "ter:NotAuthorized"},
      {"PasswordText without Nonce and Created", admin_text(false).security(), kDevice, users, 400,
       "ter:NotAuthorized"},
      {"PasswordText without Nonce and Created, GetSystemDateAndTime",
       admin_text(false).security(), kDevice, time, 200, ""},
      {"PasswordText with Nonce and Created", admin_text(true).security(), kDevice, users, 200, ""},
      // Another node's credentials are none of this one's.
      {"a token for another role", for_role(admin(), "urn:example:gateway").security(), kDevice,
       users, 401, "ter:NotAuthorized", true},
      {"a token for no node", for_role(admin(), std::string(kRoles) + "none").security(), kDevice,
       users, 401, "ter:NotAuthorized", true},
      {"a token for the ultimate receiver",
       for_role(admin(), std::string(kRoles) + "ultimateReceiver").security(), kDevice, users, 200,
       ""},
      {"two tokens for this node", admin().security() + admin().security(), kDevice, users, 400,
       "ter:NotAuthorized"},
      {"GetProfile", token("viewer", "V1ewer-pass").security(), kMedia,
       media_operation("GetProfile", "<ProfileToken>profile_1</ProfileToken>"), 200, ""},
      {"GetProfile of no profile", token("viewer", "V1ewer-pass").security(), kMedia,
       media_operation("GetProfile", "<ProfileToken>profile_9</ProfileToken>"), 400,
       "ter:NoProfile"},
      {"an operation the policy allows and the host does not serve", admin().security(), kMedia,
       media_operation("SetSynchronizationPoint", "<ProfileToken>profile_1</ProfileToken>"), 500,
       "ter:ActionNotSupported"},
      {"the same operation for a user the policy refuses", token("viewer", "V1ewer-pass").security(),
       kMedia, media_operation("SetSynchronizationPoint", "<ProfileToken>profile_1</ProfileToken>"),
       400, "ter:NotAuthorized"},
      {"a service namespace the host does not know", admin().security(), kDevice,
       "<GetUsers xmlns=\"urn:example:nowhere\"/>", 400, "ter:UnknownAction"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty body is posted without any envelope, so that row shows a caller without credentials
    // being challenged before a parsing fault is reported.
    const std::string body = c.body.empty() ? "" : soap_envelope(c.header, c.body);
    const Reply reply = exchange(soap_post(c.path, body));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.fault(), c.fault);
    // Checked for each row, so a 400 or a 200 that carried a challenge would fail too. The two are
    // one per Digest algorithm.
    EXPECT_EQ(reply.challenges.size(), c.challenged ? 2u : 0u);
  }
}

// One bad entry must refuse the whole request, including the good entries beside it. The faults
// alone would not show that, so the users file and the library's user count are compared at the
// end.
TEST_F(HostAnswers, UserRequestsThatNameAUserTwiceOrNoLevelAreRefusedWhole) {
  // User itself takes the device namespace from the operation around it, while its children name
  // the schema namespace themselves.
  const auto user = [](const std::string &name, const std::string &level) {
    return "<User><Username xmlns=\"http://www.onvif.org/ver10/schema\">" + name +
           "</Username><Password xmlns=\"http://www.onvif.org/ver10/schema\">Pass-word-1</Password>"
           "<UserLevel xmlns=\"http://www.onvif.org/ver10/schema\">" +
           level + "</UserLevel></User>";
  };
  const std::string deleted = "<Username>viewer</Username>";
  struct Case {
    const char *what;
    std::string body;
    std::string fault;
  };
  // The repeated names come with different levels, so applying either entry alone would leave a
  // visible change. A repeated name is a clash only for CreateUsers; SetUser and DeleteUsers
  // report an invalid argument.
  const Case cases[] = {
      {"CreateUsers, one name twice",
       device_operation("CreateUsers", user("carol", "User") + user("carol", "Operator")),
       "ter:UsernameClash"},
      {"SetUser, one name twice",
       device_operation("SetUser", user("viewer", "User") + user("viewer", "Operator")),
       "ter:InvalidArgVal"},
      {"DeleteUsers, one name twice", device_operation("DeleteUsers", deleted + deleted),
       "ter:InvalidArgVal"},
      {"CreateUsers, an Extended user", device_operation("CreateUsers", user("carol", "Extended")),
       "ter:InvalidArgVal"},
      {"CreateUsers, a level outside tt:UserLevel",
       device_operation("CreateUsers", user("carol", "Root")), "ter:InvalidArgVal"},
  };
  // Read once before the loop: a change made by any of the cases still shows in the comparison
  // after it.
  const std::string users_file = test::DeviceTree::read(DevicePath::users_file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new token for each case, so that the 400 is about the users named and not about a nonce
    // seen before.
    const Reply reply = exchange(soap_post(kDevice, soap_envelope(admin().security(), c.body)));
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(reply.fault(), c.fault);
  }
  EXPECT_EQ(test::DeviceTree::read(DevicePath::users_file), users_file);
  // The library's own list is checked as well as the file: no carol was added and viewer was not
  // deleted.
  EXPECT_EQ(wssecurity_uh_get_users_size(), 2u);
}

// HTTP Digest on a SOAP service and on the snapshot alike.
TEST_F(HostAnswers, DigestAnswersToItsChallengesOnlyOnceEach) {
  struct Target {
    const char *what;
    std::string method, path, body;
  };
  const Target targets[] = {
      {"GetUsers", "POST", kDevice, soap_envelope("", device_operation("GetUsers"))},
      {"the snapshot", "GET", "/onvif-cgi/jpg/image.cgi", ""},
  };
  for (const Target &target : targets) {
    SCOPED_TRACE(target.what);
    // An empty argument sends no Authorization line at all, which is how the first request draws
    // the challenge.
    const auto request = [&](const std::string &authorization) {
      const std::string header = authorization.empty() ? "" : "Authorization: " + authorization + "\r\n";
      if (target.method == "POST") return soap_post(target.path, target.body, header);
      return "GET " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
             header + "\r\n";
    };
    const Reply challenge = exchange(request(""));
    // These two stop the test on failure, because the first challenge is indexed below.
    ASSERT_EQ(challenge.status, 401u);
    ASSERT_EQ(challenge.challenges.size(), 2u);
    DigestAnswer answer;
    answer.username = "admin";
    answer.password = "Adm1n-pass";
    // Method and path are hashed into the response, so they must be the ones the request really
    // uses.
    answer.method = target.method;
    answer.uri = target.path;
    answer.nonce = challenge_param(challenge.challenges[0], "nonce");
    EXPECT_EQ(exchange(request(answer.header())).status, 200u);
    // The header is the same to the byte, so its count no longer exceeds the one just accepted.
    EXPECT_EQ(exchange(request(answer.header())).status, 401u) << "replayed";
    answer.nc = "00000002";
    EXPECT_EQ(exchange(request(answer.header())).status, 200u) << "the next count";
    // The count goes on from 2 although the algorithm changes: both challenges carry the same
    // nonce, and the count belongs to the nonce.
    answer.nc = "00000003";
    answer.algorithm = "MD5";
    EXPECT_EQ(exchange(request(answer.header())).status, 200u) << "MD5";
    answer.nc = "00000004";
    // Picks a digit that is sure to differ from the present one. The response is computed again
    // over the changed nonce, so the nonce itself is the only thing wrong.
    answer.nonce.back() = answer.nonce.back() == '0' ? '1' : '0';
    EXPECT_EQ(exchange(request(answer.header())).status, 401u) << "a nonce never issued";
  }
}

// A wrong Digest answer costs the caller nothing on an open operation, but it does not fall back
// to the token either.
TEST_F(HostAnswers, ARefusedDigestAnswerLeavesTheCallerAnonymous) {
  DigestAnswer wrong;
  wrong.username = "admin";
  wrong.password = "guess";
  // With no challenge in the reply, at() throws and the test fails there instead of reading past
  // the end.
  wrong.nonce = challenge_param(exchange(soap_post(kDevice, "")).challenges.at(0), "nonce");
  const std::string header = "Authorization: " + wrong.header() + "\r\n";
  const Reply time =
      exchange(soap_post(kDevice, soap_envelope("", device_operation("GetSystemDateAndTime")), header));
  EXPECT_EQ(time.status, 200u) << "an operation for everyone";
  // The token is a right administrator's and would earn a 200 by itself. The wrong Digest answer
  // beside it makes this a 401 with new challenges.
  const Reply users = exchange(soap_post(kDevice, soap_envelope(admin().security(), device_operation("GetUsers")), header));
  EXPECT_EQ(users.status, 401u) << "a right token does not make up for a wrong Digest answer";
  EXPECT_EQ(users.challenges.size(), 2u);
}

// When both are right, the token's user is the one the policy judges, not the Digest user.
TEST_F(HostAnswers, DigestAndATokenTogetherNameTheTokensUser) {
  const Reply challenge = exchange(soap_post(kDevice, ""));
  ASSERT_FALSE(challenge.challenges.empty());
  int count = 0;
  // Each call raises the count, so one nonce serves all three requests without a replay. The count
  // is written as eight hex digits, 1 as "00000001", and the ninth byte holds the terminator.
  const auto viewer_digest = [&] {
    DigestAnswer answer;
    answer.username = "viewer";
    answer.password = "V1ewer-pass";
    answer.nonce = challenge_param(challenge.challenges[0], "nonce");
    char nc[9];
    g_snprintf(nc, sizeof nc, "%08x", ++count);
    answer.nc = nc;
    return "Authorization: " + answer.header() + "\r\n";
  };
  const std::string users = device_operation("GetUsers");
  TokenXml wrong = admin();
  wrong.password = password_digest("0", "1", "2");
  // The Digest answer is right, so this is the policy refusing viewer: a 400 and no new challenge.
  EXPECT_EQ(exchange(soap_post(kDevice, soap_envelope("", users), viewer_digest())).status, 400u);
  EXPECT_EQ(exchange(soap_post(kDevice, soap_envelope(admin().security(), users), viewer_digest()))
                .status,
            200u);
  EXPECT_EQ(exchange(soap_post(kDevice, soap_envelope(wrong.security(), users), viewer_digest()))
                .fault(),
            "ter:NotAuthorized");
}

// A sender controls the user name and the path, and both go into the log. A raw line break in
// either would let it write a log line of its own.
TEST_F(HostAnswers, LogsWhatARequestSaysEscaped) {
  // Written like an entry of the host's log. After the newline in the user name it would stand on
  // a line by itself if logged raw.
  const std::string forged = "/onvif/device_service tds:SystemReboot as admin: 200";
  // The three bytes are U+2028, the Unicode line separator, which some viewers break lines at. The
  // path below carries it too.
  TokenXml xml = token("eve\n" + forged + "\xE2\x80\xA8", "guess");
  exchange(soap_post(kDevice + std::string("/x\xE2\x80\xA8y"),
                     soap_envelope(xml.security(), device_operation("GetUsers"))));
  bool escaped = false;
  for (const std::string &text : host_log_.texts()) {
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos) << text;
    // The loop alone would pass with an empty log. This asks for at least one entry that holds the
    // name with the newline as backslash and n, and the separator as lower-case hex escapes.
    escaped = escaped || text.find("eve\\n" + forged + "\\xe2\\x80\\xa8") != std::string::npos;
  }
  EXPECT_TRUE(escaped);
}

TEST_F(HostAnswers, ABodyOverTheCapIsRefusedWithoutBeingRead) {
  const gsize cap = kRequestLimits.body_bytes;
  // The headers alone tell.
  const std::string head =
      "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/soap+xml\r\n";
  // Declares 256 MiB and sends none of it, so the answer can only rest on the header.
  EXPECT_EQ(exchange(head + "Content-Length: 268435456\r\n\r\n").status, 413u);
  // A chunked body is cut off once past the cap: the client cannot send it all.
  constexpr gsize kTotal = 64 << 20;
  gsize sent = 0;
  Reply chunked;
  // The client's work runs inside this call; its results are captured by reference and checked
  // once it returns.
  serve_while([&] {
    Connection connection(port());
    connection.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    // The chunk size is hexadecimal: 10000 is 65536 bytes, matching the string after it. All 64
    // MiB would take 1024 such chunks, and sent counts only the payload.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (sent < kTotal && connection.send(chunk)) sent += 0x10000;
    chunked = connection.receive();
  });
  EXPECT_LT(sent, kTotal);
  // Status 0 is allowed because a connection closed with data still unread may be reset, and the
  // 413 can be lost before the client reads it.
  EXPECT_TRUE(chunked.status == 413 || chunked.status == 0) << chunked.status;
  // Up to the cap the envelope is read (and found to be no XML).
  EXPECT_EQ(exchange(soap_post(kDevice, std::string(cap, 'x'))).fault(), "ter:WellFormed");
  // More markup than the host parses for an unknown sender.
  std::string attributes;
  // The <= makes one attribute more than the limit: a limit of 3 would give a0 to a3. The names
  // differ because a repeated attribute would not be well-formed XML and would test something
  // else.
  for (std::size_t i = 0; i <= kRequestLimits.attributes_per_element; ++i)
    attributes += " a" + std::to_string(i) + "=\"\"";
  EXPECT_EQ(exchange(soap_post(kDevice, soap_envelope("", "<GetUsers xmlns=\"http://www.onvif.org/"
                                                          "ver10/device/wsdl\"" +
                                                              attributes + "/>")))
                .status,
            413u);
}

TEST_F(HostAnswers, ConnectionsThatDeliverNoWholeRequestInTimeAreClosed) {
  Settings settings;
  // One second keeps the wait short. It is set before start(), ahead of any connection.
  settings.request_timeout_seconds = 1;
  start(settings);
  const std::string request = soap_post(kDevice, soap_envelope("", device_operation("GetSystemDateAndTime")));
  struct Case {
    const char *what;
    std::string sent;  // what the client sends before it waits
  };
  // Cuts the request at its Connection line and ends the headers there, then adds the body from
  // just after the blank line. Headers that follow the Connection line are lost with it.
  const std::string keep_alive = request.substr(0, request.find("Connection: close\r\n")) + "\r\n" +
                                 request.substr(request.find("\r\n\r\n") + 4);
  // The keep-alive row must stay last: the loop below reads a reply only from the last connection,
  // and the final check looks at that one.
  const Case cases[] = {
      {"an idle connection", ""},
      {"half a request line", "POST /onvif/dev"},
      {"headers without their end", request.substr(0, request.find("\r\n\r\n"))},
      {"half a body", request.substr(0, request.size() - 10)},
      // Answered with "Connection: close", and closed.
      {"a keep-alive request", keep_alive},
  };
  std::vector<bool> closed(std::size(cases));
  std::vector<unsigned> answered(std::size(cases));
  serve_while([&] {
    // All connections are opened and written to before any is waited on, so their timeouts run
    // side by side instead of one after another.
    std::vector<std::unique_ptr<Connection>> connections;
    for (const Case &c : cases) {
      connections.push_back(std::make_unique<Connection>(port()));
      connections.back()->send(c.sent);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The whole request gets its reply read first, and then the connection must be closed all
      // the same.
      if (&cases[i] == &cases[std::size(cases) - 1]) answered[i] = connections[i]->receive().status;
      closed[i] = connections[i]->closed_by_host();
    }
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_TRUE(closed[i]) << cases[i].what;
  EXPECT_EQ(answered.back(), 200u);
}

}  // namespace
}  // namespace wsuh::onvif
