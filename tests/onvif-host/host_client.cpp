// SPDX-License-Identifier: MIT
#include "tests/onvif-host/host_client.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wsd_host.h>
#include <wssecurity_uh.h>

#include "tests/onvif-host/users_file_text.h"

namespace wsuh::onvif {
namespace {

using test::DeviceTree;

constexpr char kPolicy[] =
    "[http://www.onvif.org/ver10/device/wsdl]\n"
    "GetSystemDateAndTime=f\nGetCapabilities=f\nGetServices=f\nGetServiceCapabilities=f\n"
    "GetDeviceInformation=e\nGetUsers=8\nCreateUsers=8\nSetUser=8\nDeleteUsers=8\nSystemReboot=8\n"
    "[http://www.onvif.org/ver10/media/wsdl]\n"
    "GetServiceCapabilities=f\nGetProfile=e\nGetSnapshotUri=e\nGetStreamUri=e\n"
    "SetSynchronizationPoint=c\n";

// A response's status line and header fields, names in lower case.
struct Head {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;

  std::vector<std::string> values(const std::string &name) const {
    std::vector<std::string> found;
    for (const auto &[field, value] : fields)
      if (field == name) found.push_back(value);
    return found;
  }
  std::string value(const std::string &name) const {
    const auto found = values(name);
    return found.empty() ? "" : found.front();
  }
};

Head parse_head(const std::string &text) {
  Head head;
  std::size_t at = text.find("\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || at == std::string::npos || at < 12) return head;
  head.status = static_cast<unsigned>(std::stoul(text.substr(9, 3)));
  while (at + 2 < text.size()) {
    const std::size_t next = text.find("\r\n", at + 2);
    const std::string line = text.substr(at + 2, next - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      GUniquePtr<gchar> name(g_ascii_strdown(line.substr(0, colon).c_str(), -1));
      GUniquePtr<gchar> value(g_strstrip(g_strdup(line.substr(colon + 1).c_str())));
      head.fields.emplace_back(name.get(), value.get());
    }
    at = next;
  }
  return head;
}

}  // namespace

std::string Reply::fault() const {
  const std::string marker = "<env:Value>ter:";
  const std::size_t at = body.rfind(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size() - 4;
  return body.substr(start, body.find('<', start) - start);
}

Connection::Connection(guint port, const char *from)
    : socket_(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                           nullptr)) {
  g_socket_set_timeout(socket_.get(), 10);
  if (from != nullptr) {
    GUniqueObject<GInetAddress> source(g_inet_address_new_from_string(from));
    GUniqueObject<GSocketAddress> bound(g_inet_socket_address_new(source.get(), 0));
    g_socket_bind(socket_.get(), bound.get(), FALSE, nullptr);
  }
  GUniqueObject<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  GUniqueObject<GSocketAddress> address(
      g_inet_socket_address_new(loopback.get(), static_cast<guint16>(port)));
  g_socket_connect(socket_.get(), address.get(), nullptr, nullptr);
}

void Connection::wait_up_to(guint seconds) { g_socket_set_timeout(socket_.get(), seconds); }

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const gssize sent = g_socket_send(socket_.get(), bytes.data(), bytes.size(), nullptr, nullptr);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Connection::finish() { g_socket_shutdown(socket_.get(), FALSE, TRUE, nullptr); }

Reply Connection::receive() {
  Reply reply;
  char chunk[16384];
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    const gssize got = g_socket_receive(socket_.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) return reply;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  const Head head = parse_head(buffer_.substr(0, end + 2));
  reply.challenges = head.values("www-authenticate");
  reply.closes = head.value("connection") == "close";
  const auto length = static_cast<std::size_t>(std::stoul("0" + head.value("content-length")));
  buffer_.erase(0, end + 4);
  while (buffer_.size() < static_cast<std::size_t>(length)) {
    const gssize got = g_socket_receive(socket_.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (got <= 0) return reply;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  reply.status = head.status;
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool Connection::closed_by_host() {
  char chunk[4096];
  while (true) {
    GError *error = nullptr;
    const gssize got = g_socket_receive(socket_.get(), chunk, sizeof chunk, nullptr, &error);
    if (got > 0) continue;
    const bool timed_out = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    return !timed_out;
  }
}

bool Connection::closed_within(int ms) {
  if (!g_socket_condition_timed_wait(socket_.get(), G_IO_IN, static_cast<gint64>(ms) * 1000,
                                     nullptr, nullptr))
    return false;
  char byte;
  return g_socket_receive(socket_.get(), &byte, 1, nullptr, nullptr) <= 0;
}

bool private_mount_namespaces() {
  const pid_t child = fork();
  if (child == 0)
    _exit(unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string soap_post(const std::string &path, const std::string &body,
                      const std::string &headers) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

void HostTest::SetUp() {
  DeviceTree::write(DevicePath::users_file,
                    users_file_text({{"admin", "Adm1n-pass", 8}, {"viewer", "V1ewer-pass", 2}}));
  DeviceTree::write(DevicePath::default_policy, kPolicy);
  DeviceTree::write(DevicePath::current_policy, kPolicy);
  start();
}

void HostTest::start(Settings settings) {
  if (host_) {
    wssecurity_uh_cleanup();
    host_.reset();
  }
  settings.port = 0;
  settings.url_policy = test::DeviceTree::path(DevicePath::url_policy);
  host_ = std::make_unique<OnvifHost>(settings);
  wssecurity_uh_init();
  wssecurity_uh_init_url_policy();
  ASSERT_TRUE(host_->listen(nullptr));
  GUniquePtr<GUri> uri(g_uri_parse(host_->base_uri().c_str(), G_URI_FLAGS_NONE, nullptr));
  ASSERT_TRUE(uri);
  port_ = static_cast<guint>(g_uri_get_port(uri.get()));
}

void HostTest::TearDown() {
  host_.reset();
  DeviceTest::TearDown();
}

void HostTest::serve_while(const std::function<void()> &client) { client(); }

Reply HostTest::exchange(const std::string &request) {
  Reply reply;
  serve_while([&] {
    Connection connection(port_);
    connection.send(request);
    reply = connection.receive();
  });
  return reply;
}

}  // namespace wsuh::onvif
