// SPDX-License-Identifier: MIT
// Whole requests on the ONVIF host's path (Digest, envelope, token, library, log line),
// in pairs that must cost alike, each pair timed in turns and reported by its medians and
// their ratio:
//
// - A refused request whose user name is 32 KiB of non-ASCII text against one of ASCII:
//   what the host logs of a name costs what any request costs (the ratio within 2). Each
//   comes from a peer of its own, so that every refusal is logged, not counted.
// - A refused request for a user that exists against one for a user that does not, at the
//   largest inputs the host takes (a cnonce and a request target of 256 bytes; a text
//   password of 256 bytes): no answer tells which names exist (the ratio within 1.05).
//
// The host runs on a device tree of the benchmark's own, its log going to /dev/null
// through its own writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <wsd_host.h>
#include <wssecurity_uh.h>
#include <wsuh_sample_host.h>

#include "common/device_paths.h"
#include "common/glib_owners.h"
#include "tests/onvif-host/soap_requests.h"
#include "tests/onvif-host/users_file_text.h"
#include "tools/onvif-host/host.h"
#include "tools/onvif-host/log_writer.h"

namespace {

using wsuh::onvif::HttpAnswer;
using wsuh::onvif::HttpRequest;

constexpr char kPolicy[] = "[http://www.onvif.org/ver10/device/wsdl]\nGetUsers=8\n";
constexpr char kGetUsers[] = "<GetUsers xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// A GetUsers envelope with a UsernameToken of its own nonce and a Created of now, the
// password as text or as the digest of nonce, Created and it.
std::string token_envelope(const std::string &user, const std::string &password, bool text) {
  const std::string nonce(64, 'n');
  const std::string created = wsuh::onvif::iso8601(g_get_real_time());
  wsuh::onvif::TokenXml token =
      text ? wsuh::onvif::text_token(password, nonce) : wsuh::onvif::digest_token(password, nonce, created);
  token.username = user;
  token.created = created;
  token.security_attributes.clear();
  return token.envelope();
}

// The host on a device tree with the users admin and viewer, for the whole run.
class Device {
 public:
  Device() {
    wsuh::GUniquePtr<gchar> root(g_dir_make_tmp("wsuh-bench-onvif-XXXXXX", nullptr));
    root_ = root.get();
    for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"})
      std::filesystem::create_directories(root_ + sub);
    wsuh::set_device_root(root_.c_str());
    wsuh_sample_host_set_parameters_file((root_ + "/etc/wsd/parameters.conf").c_str());
    write(wsuh::DevicePath::users_file,
          wsuh::onvif::users_file_text({{"admin", "Adm1n-pass", 8}, {"viewer", "V1ewer-pass", 2}}));
    write(wsuh::DevicePath::default_policy, kPolicy);
    write(wsuh::DevicePath::current_policy, kPolicy);
    wsuh::onvif::write_log_to(open("/dev/null", O_WRONLY | O_CLOEXEC));
    wssecurity_uh_init();
    wsuh::onvif::Settings settings;
    settings.url_policy = wsuh::device_path(wsuh::DevicePath::url_policy);
    host_ = std::make_unique<wsuh::onvif::OnvifHost>(settings);
  }
  ~Device() {
    host_.reset();
    wssecurity_uh_cleanup();
    wsuh::set_device_root(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  unsigned serve(const HttpRequest &request) {
    HttpAnswer answer;
    host_->serve(request, answer);
    return answer.status;
  }

  // A Digest nonce the host issued.
  std::string nonce() {
    HttpRequest probe = post("");
    HttpAnswer answer;
    host_->serve(probe, answer);
    const std::string &challenge = answer.challenges.at(0);
    const std::size_t at = challenge.find("nonce=\"") + 7;
    return challenge.substr(at, challenge.find('"', at) - at);
  }

  static HttpRequest post(std::string_view body, std::string target = "/onvif/device_service") {
    HttpRequest request;
    request.method = "POST";
    request.path = "/onvif/device_service";
    request.target = std::move(target);
    request.content_type = "application/soap+xml";
    request.body = body;
    return request;
  }

 private:
  static void write(wsuh::DevicePath file, const std::string &text) {
    g_file_set_contents(wsuh::device_path(file), text.data(), static_cast<gssize>(text.size()), nullptr);
  }

  std::string root_;
  std::unique_ptr<wsuh::onvif::OnvifHost> host_;
};

Device &device() {
  static Device *made = new Device();
  return *made;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Serves the two in turns (first one, then the other first), each from a peer of its own
// when `own_peers`, and reports the median time of each and the second's over the first's.
void compare(benchmark::State &state, HttpRequest first, HttpRequest second,
             std::array<unsigned, 2> expected, bool own_peers = false) {
  std::vector<double> times[2];
  HttpRequest *requests[2] = {&first, &second};
  unsigned long peer = 0, iteration = 0;
  for (auto _ : state) {
    ++iteration;
    for (unsigned long turn = 0; turn < 2; ++turn) {
      const auto which = (turn + iteration) % 2;
      if (own_peers) {
        ++peer;
        requests[which]->peer = "198.18." + std::to_string(peer % 250) + "." + std::to_string(peer / 250 % 250);
      }
      const auto start = std::chrono::steady_clock::now();
      const unsigned status = device().serve(*requests[which]);
      times[which].push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (status != expected[which]) state.SkipWithError(("an answer of " + std::to_string(status)).c_str());
    }
  }
  const double a = median(times[0]), b = median(times[1]);
  state.counters["first_us"] = a;
  state.counters["second_us"] = b;
  state.counters["ratio"] = a > 0 ? b / a : 0;
}

std::string non_ascii_name(std::size_t bytes) {
  std::string name;
  while (name.size() < bytes) name += "\xC3\xA9";  // é
  return name;
}

// Beyond the envelope's share of bytes outside ASCII the host reads no further (413).
void BM_RefusedToken_Name32KiB_AsciiThenNonAscii(benchmark::State &state) {
  const std::string ascii = token_envelope(std::string(32 * 1024, 'e'), "guess", false);
  const std::string other = token_envelope(non_ascii_name(32 * 1024), "guess", false);
  compare(state, Device::post(ascii), Device::post(other), {400, 413}, true);
}

// Within that share, the token is read and refused.
void BM_RefusedToken_Name4KiB_AsciiThenNonAscii(benchmark::State &state) {
  const std::string ascii = token_envelope(std::string(4 * 1024, 'e'), "guess", false);
  const std::string other = token_envelope(non_ascii_name(4 * 1024), "guess", false);
  compare(state, Device::post(ascii), Device::post(other), {400, 400}, true);
}

void BM_RefusedDigest_Name32KiB_AsciiThenNonAscii(benchmark::State &state) {
  const std::string body = wsuh::onvif::soap_envelope("", kGetUsers);
  const auto header = [&](const std::string &name) {
    return "Digest username=\"" + name + "\", realm=\"onvif-host\", nonce=\"" + device().nonce() +
           "\", uri=\"/onvif/device_service\", algorithm=SHA-256, qop=auth, nc=00000001, "
           "cnonce=\"0a4f113b\", response=\"" + std::string(64, '0') + "\"";
  };
  const std::string ascii = header(std::string(32000, 'e')), other = header(std::string(32000, '\xE9'));
  HttpRequest first = Device::post(body), second = Device::post(body);
  first.authorization = ascii.c_str();
  second.authorization = other.c_str();
  compare(state, first, second, {401, 401}, true);
}

// The largest a request of each kind may send and still have its password checked.
void BM_RefusedDigest_KnownThenUnknownUser(benchmark::State &state) {
  const std::string target = "/onvif/device_service?" + std::string(256 - 22, 'q');
  const std::string body = wsuh::onvif::soap_envelope("", kGetUsers);
  const std::string nonce = device().nonce();
  const auto header = [&](const char *name) {
    return "Digest username=\"" + std::string(name) + "\", realm=\"onvif-host\", nonce=\"" + nonce +
           "\", uri=\"" + target + "\", algorithm=SHA-256, qop=auth, nc=00000001, cnonce=\"" +
           std::string(256, 'c') + "\", response=\"" + std::string(64, '0') + "\"";
  };
  const std::string known = header("admin"), unknown = header("nobody");
  HttpRequest first = Device::post(body, target), second = Device::post(body, target);
  first.authorization = known.c_str();
  second.authorization = unknown.c_str();
  compare(state, first, second, {401, 401});
}

void BM_RefusedTokenText_KnownThenUnknownUser(benchmark::State &state) {
  const std::string password(256, 'p');
  const std::string known = token_envelope("admin", password, true);
  const std::string unknown = token_envelope("nobody", password, true);
  compare(state, Device::post(known), Device::post(unknown), {400, 400});
}

void BM_RefusedTokenDigest_KnownThenUnknownUser(benchmark::State &state) {
  const std::string known = token_envelope("admin", "guess", false);
  const std::string unknown = token_envelope("nobody", "guess", false);
  compare(state, Device::post(known), Device::post(unknown), {400, 400});
}

BENCHMARK(BM_RefusedToken_Name32KiB_AsciiThenNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedToken_Name4KiB_AsciiThenNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedDigest_Name32KiB_AsciiThenNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedDigest_KnownThenUnknownUser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedTokenText_KnownThenUnknownUser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefusedTokenDigest_KnownThenUnknownUser)->Unit(benchmark::kMicrosecond);

}  // namespace
