// SPDX-License-Identifier: MIT
// The passwords that requests bring to the host: no block the host frees still holds one
// (the freed-memory scanner, in this process), and after 200 password changes the host
// process as it runs holds none of the old ones (its memory read from outside).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <wssecurity_uh.h>

#include "tests/onvif-host/digest_answer.h"
#include "tests/onvif-host/distribution.h"
#include "tests/onvif-host/host_client.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/onvif-host/users_file_text.h"
#include "tests/reliability/freed_memory_scanner.h"
#include "tests/support/device_tree.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tools/onvif-host/host.h"
#include "tools/onvif-host/xml.h"
#include "tools/private-bus/private_bus.h"

namespace wsuh::onvif {
namespace {

using test::DeviceTree;

// libxml2's blocks go through the host's wiping free, as in the daemon, from the start.
const bool kXmlWiped = (wipe_xml_memory_when_freed(), true);

constexpr char kPolicy[] =
    "[http://www.onvif.org/ver10/device/wsdl]\n"
    "GetSystemDateAndTime=f\nGetDeviceInformation=e\nGetUsers=8\nSetUser=8\n";

std::string set_user(const std::string &user, const std::string &password) {
  const std::string tt = " xmlns=\"http://www.onvif.org/ver10/schema\"";
  return "<SetUser xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><User><Username" + tt + ">" +
         user + "</Username><Password" + tt + ">" + password + "</Password><UserLevel" + tt +
         ">User</UserLevel></User></SetUser>";
}

constexpr char kDeviceInformation[] =
    "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// A token of `user`, Created now, with a nonce of its own. One reading of the clock makes
// both the digest and the Created sent: two could fall in different seconds.
std::string token(const std::string &user, const std::string &password, bool text) {
  static int nonces = 0;
  const std::string nonce = "secrets nonce " + std::to_string(++nonces);
  const std::string created = iso8601(g_get_real_time());
  TokenXml xml = text ? text_token(password, nonce) : digest_token(password, nonce, created);
  xml.created = created;
  xml.username = user;
  return xml.security();
}

void wipe(std::string &text) { explicit_bzero(text.data(), text.size()); }

class HostSecrets : public test::DeviceTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(distribution_.start(error)) << error;
    DeviceTree::write(DevicePath::users_file,
                      users_file_text({{"admin", "Adm1n-pass", 8}, {"viewer", "V1ewer-pass", 2}}));
    DeviceTree::write(DevicePath::default_policy, kPolicy);
    DeviceTree::write(DevicePath::current_policy, kPolicy);
  }

  Distribution distribution_;
  test::LogCapture quiet_{"onvif-host"};
};

std::string describe(const std::vector<test::freed_memory::Found> &found) {
  std::string text;
  for (const auto &hit : found) text += "\n  " + hit.label + " freed unwiped at " + hit.where;
  return text;
}

TEST_F(HostSecrets, NoBlockTheHostFreesHoldsAPasswordARequestBrought) {
  constexpr char kNew[] = "Fresh-wipe-4Kd9";
  Settings settings;
  settings.url_policy = DeviceTree::path(DevicePath::url_policy);
  auto host = std::make_unique<OnvifHost>(settings);
  wssecurity_uh_init();
  // The requests are the test's own: it wipes them itself once the scan is over.
  std::vector<std::string> bodies = {
      soap_envelope(token("admin", "Adm1n-pass", true), set_user("viewer", kNew)),
      soap_envelope(token("viewer", kNew, true), kDeviceInformation),
      soap_envelope(token("viewer", kNew, false), kDeviceInformation),
  };
  test::freed_memory::look_for({{"the admin's password", "Adm1n-pass"}, {"the new password", kNew}});
  test::freed_memory::take_found();
  std::vector<unsigned> statuses;
  const auto serve = [&](const std::string &body, const char *authorization) {
    HttpRequest request;
    request.method = "POST";
    request.path = request.target = "/onvif/device_service";
    request.content_type = "application/soap+xml";
    request.body = body;
    request.authorization = authorization;
    HttpAnswer answer;
    host->serve(request, answer);
    statuses.push_back(answer.status);
    return answer;
  };
  // HTTP Digest, SHA-256 and MD5, on a challenge of the host's: the stored password goes
  // through their hashes. The client's own headers are made before the scan.
  const std::string plain = soap_envelope("", kDeviceInformation);
  const std::string nonce = challenge_param(serve(plain, nullptr).challenges.at(0), "nonce");
  std::vector<std::string> headers;
  for (const char *algorithm : {"SHA-256", "MD5"}) {
    DigestAnswer digest;
    digest.username = "viewer";
    digest.password = kNew;
    digest.algorithm = algorithm;
    digest.nc = algorithm[0] == 'S' ? "00000001" : "00000002";
    digest.nonce = nonce;
    headers.push_back(digest.header());
  }
  {
    test::freed_memory::Armed armed;
    for (const std::string &body : bodies) serve(body, nullptr);
    for (const std::string &header : headers) serve(plain, header.c_str());
  }
  for (std::string &body : bodies) wipe(body);
  EXPECT_EQ(statuses, (std::vector<unsigned>{401, 200, 200, 200, 200, 200}));
  const auto found = test::freed_memory::take_found();
  EXPECT_TRUE(found.empty()) << describe(found);
  host.reset();
}

// A connection that drops half-way through its body: what the body held is wiped before
// its memory goes, in the server's buffer and in the host's copy.
TEST_F(HostSecrets, TheBodyOfADroppedConnectionIsWipedBeforeItsMemoryGoes) {
  constexpr char kDropped[] = "Dropped-pass-7Qz";
  Settings settings;
  settings.port = 0;
  settings.url_policy = DeviceTree::path(DevicePath::url_policy);
  auto host = std::make_unique<OnvifHost>(settings);
  wssecurity_uh_init();
  ASSERT_TRUE(host->listen(nullptr));
  GUniquePtr<GUri> uri(g_uri_parse(host->base_uri().c_str(), G_URI_FLAGS_NONE, nullptr));
  const auto port = static_cast<guint>(g_uri_get_port(uri.get()));
  const std::string body = soap_envelope(token("admin", "Adm1n-pass", true), set_user("viewer", kDropped));
  std::string request = soap_post("/onvif/device_service", body);
  request.resize(request.size() - 40);  // the password sent, the envelope unfinished
  test::freed_memory::look_for({{"the dropped password", kDropped}});
  test::freed_memory::take_found();
  {
    test::freed_memory::Armed armed;
    {
      Connection connection(port);
      connection.send(request);
      ASSERT_TRUE(test::eventually([&] { return host->connections().body_bytes_read() + 40 == body.size(); }));
    }
    ASSERT_TRUE(test::eventually([&] { return host->connections().open() == 0; }));
  }
  wipe(request);
  const auto found = test::freed_memory::take_found();
  EXPECT_TRUE(found.empty()) << describe(found);
  host.reset();
}

// Calls `look` with the bytes of each of the process's writable mappings and its name;
// false when the memory cannot be read.
template <typename Look>
bool read_writable_memory(pid_t pid, Look look) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return false;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char permissions[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, permissions) != 3) continue;
    if (permissions[0] != 'r' || permissions[1] != 'w' || line.find("[vvar") != std::string::npos)
      continue;
    std::string bytes(end - start, '\0');
    const ssize_t got = pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    bytes.resize(static_cast<std::size_t>(got));
    const std::size_t name = line.find_first_of("/[", 25);
    look(bytes, name == std::string::npos ? std::string("anonymous memory") : line.substr(name));
    explicit_bzero(bytes.data(), bytes.size());
  }
  close(memory);
  return true;
}

// For each text, the mappings of the process's writable memory where it lies, once for
// each place.
std::map<std::string, std::vector<std::string>> find_in_memory(pid_t pid,
                                                               const std::vector<std::string> &texts,
                                                               bool &read) {
  std::map<std::string, std::vector<std::string>> found;
  read = read_writable_memory(pid, [&](const std::string &bytes, const std::string &name) {
    for (const std::string &text : texts)
      for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
        found[text].push_back(name);
  });
  return found;
}

// The places in this process's writable memory that hold the character U+9Fxx whose
// last byte is `last`, looked for byte by byte, so that the search holds no copy of it.
std::size_t places_of(unsigned char last, bool &read) {
  std::size_t places = 0;
  read = read_writable_memory(getpid(), [&](const std::string &bytes, const std::string &) {
    for (std::size_t at = 0; at + 2 < bytes.size(); ++at)
      places += static_cast<unsigned char>(bytes[at]) == 0xE9 &&
                static_cast<unsigned char>(bytes[at + 1]) == 0xBE &&
                static_cast<unsigned char>(bytes[at + 2]) == last;
  });
  return places;
}

// libxml2's dictionary keeps texts of up to three bytes, and a parser context keeps its
// dictionary from one document to the next: a password that short is in no memory of the
// process once its request is answered.
TEST_F(HostSecrets, AShortPasswordIsInNoMemoryOnceItsRequestIsAnswered) {
  Settings settings;
  settings.url_policy = DeviceTree::path(DevicePath::url_policy);
  auto host = std::make_unique<OnvifHost>(settings);
  wssecurity_uh_init();
  // A character of three bytes that this process holds nowhere yet.
  bool read = false;
  unsigned char last = 0x80;
  while (last < 0xC0 && places_of(last, read) != 0) ++last;
  ASSERT_TRUE(read) << "cannot read this process's memory";
  ASSERT_LT(last, 0xC0) << "every candidate is in this process's memory already";
  std::string password = "\xE9\xBE";
  password += static_cast<char>(last);
  std::string body = soap_envelope(token("viewer", password, true), kDeviceInformation);
  wipe(password);
  HttpRequest request;
  request.method = "POST";
  request.path = request.target = "/onvif/device_service";
  request.content_type = "application/soap+xml";
  request.body = body;
  HttpAnswer answer;
  host->serve(request, answer);
  EXPECT_EQ(answer.status, 400u) << "a wrong password";
  wipe(body);
  EXPECT_EQ(places_of(last, read), 0u);
  host.reset();
}

// A change takes as long as the library's exchange with the distribution service and its
// writes of the users file, which a loaded machine stretches far beyond what they take
// here: each answer is awaited beyond the library's bound on the exchange (60 s), with
// room for the writes.
constexpr guint kChangeAnswerSeconds = 90;


TEST_F(HostSecrets, TheRunningHostKeepsNoOldPasswordAfter200Changes) {
  if (!private_mount_namespaces()) GTEST_SKIP() << "the host cannot run on a device tree here";
  // glibc fills every block it is given back (and keeps none aside unfilled), so that
  // what the scan finds is what the host keeps, not what it once freed.
  g_setenv("MALLOC_PERTURB_", "85", TRUE);
  g_setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", TRUE);
  private_bus::Program host;
  std::string error;
  const bool started = private_bus::start_program(
      {WSUH_ONVIF_HOST, "--device", tree_.root(), "--port", "0"}, true, host, error);
  g_unsetenv("MALLOC_PERTURB_");
  g_unsetenv("GLIBC_TUNABLES");
  ASSERT_TRUE(started) << error;
  const auto listening = private_bus::read_line(host.stdout_fd, private_bus::kStartTimeoutMs);
  ASSERT_TRUE(listening && listening->rfind("onvif-host listening on ", 0) == 0);
  GUniquePtr<GUri> uri(g_uri_parse(listening->substr(24).c_str(), G_URI_FLAGS_NONE, nullptr));
  const auto port = static_cast<guint>(g_uri_get_port(uri.get()));

  std::vector<std::string> old;
  std::string current = "V1ewer-pass";
  unsigned changed = 0, used = 0, digested = 0;
  for (int i = 0; i < 200; ++i) {
    char password[32];
    std::snprintf(password, sizeof password, "Old-pass-%03d", i);
    Connection change(port);
    change.wait_up_to(kChangeAnswerSeconds);
    change.send(soap_post("/onvif/device_service",
                          soap_envelope(token("admin", "Adm1n-pass", false), set_user("viewer", password))));
    changed += change.receive().status == 200;
    // The new password through the token check too, as text, and through HTTP Digest.
    Connection use(port);
    use.wait_up_to(kChangeAnswerSeconds);
    use.send(soap_post("/onvif/device_service", soap_envelope(token("viewer", password, true), kDeviceInformation)));
    used += use.receive().status == 200;
    Connection ask(port);
    ask.send(soap_post("/onvif/device_service", soap_envelope("", kDeviceInformation)));
    const Reply challenge = ask.receive();
    DigestAnswer digest;
    digest.username = "viewer";
    digest.password = password;
    digest.nonce = challenge.challenges.empty() ? "" : challenge_param(challenge.challenges[0], "nonce");
    Connection answer(port);
    answer.send(soap_post("/onvif/device_service", soap_envelope("", kDeviceInformation),
                          "Authorization: " + digest.header() + "\r\n"));
    digested += answer.receive().status == 200;
    old.push_back(current);
    current = password;
  }
  EXPECT_EQ(changed, 200u);
  EXPECT_EQ(used, 200u);
  EXPECT_EQ(digested, 200u);

  std::vector<std::string> texts = old;
  texts.push_back(current);
  bool read = false;
  const auto found = find_in_memory(host.pid, texts, read);
  private_bus::stop_program(host);
  ASSERT_TRUE(read) << "cannot read the host's memory";
  // What the scan sees is what the host holds: the users table has the current password.
  EXPECT_EQ(found.count(current), 1u) << "the current password, in the users";
  std::string kept;
  for (const std::string &password : old)
    if (found.count(password))
      for (const std::string &where : found.at(password)) kept += "\n  " + password + " in " + where;
  EXPECT_EQ(kept, "") << "old passwords in the host's memory";
}

}  // namespace
}  // namespace wsuh::onvif
