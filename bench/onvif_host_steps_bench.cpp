// SPDX-License-Identifier: MIT
// What the ONVIF host does above HTTP for one request, whole and step by step: the work a
// request must do however fast the server under it is. The request is the load
// benchmark's (bench/onvif_host_load.cpp), an anonymous GetSystemDateAndTime:
//
//   whole          OnvifHost::serve: the envelope read, the library asked, the answer
//                  written, the line logged (into its thread's buffer, as the host logs)
//   read           the envelope: the markup count, libxml2's parse, the lookups
//   library        wssecurity_uh_allowed_access for an anonymous caller
//   answer         the answer's elements and their text
//   log line       the request's line as the log writer formats it
//
// and a request a UsernameToken authenticates (GetDeviceInformation, a PasswordDigest of
// a nonce of its own each time, so that none is a replay): what one user's token requests
// cost a worker, and so how many the host takes in a second on a thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>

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
#include "tools/onvif-host/operations.h"
#include "tools/onvif-host/soap.h"

namespace {

using wsuh::onvif::HttpAnswer;
using wsuh::onvif::HttpRequest;

constexpr char kPolicy[] =
    "[http://www.onvif.org/ver10/device/wsdl]\nGetSystemDateAndTime=f\nGetDeviceInformation=e\n";
constexpr char kTime[] = "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";
constexpr char kInformation[] = "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>";

// The host on a device tree with one user, admin, for the whole run.
class Device {
 public:
  Device() {
    wsuh::GUniquePtr<gchar> root(g_dir_make_tmp("wsuh-bench-steps-XXXXXX", nullptr));
    root_ = root.get();
    for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd"})
      std::filesystem::create_directories(root_ + sub);
    wsuh::set_device_root(root_.c_str());
    wsuh_sample_host_set_parameters_file((root_ + "/etc/wsd/parameters.conf").c_str());
    write(wsuh::DevicePath::users_file, wsuh::onvif::users_file_text({{"admin", "Adm1n-pass", 8}}));
    write(wsuh::DevicePath::default_policy, kPolicy);
    write(wsuh::DevicePath::current_policy, kPolicy);
    wsuh::onvif::write_log_to(open("/dev/null", O_WRONLY | O_CLOEXEC));
    wssecurity_uh_init();
    settings_.url_policy = wsuh::device_path(wsuh::DevicePath::url_policy);
    host_ = std::make_unique<wsuh::onvif::OnvifHost>(settings_);
  }

  unsigned serve(std::string_view body) {
    HttpRequest request;
    request.method = "POST";
    request.path = request.target = "/onvif/device_service";
    request.content_type = "application/soap+xml";
    request.body = body;
    request.peer = "127.0.0.1";
    HttpAnswer answer;
    host_->serve(request, answer);
    return answer.status;
  }
  const wsuh::onvif::Settings &settings() const { return settings_; }

 private:
  static void write(wsuh::DevicePath file, const std::string &text) {
    g_file_set_contents(wsuh::device_path(file), text.data(), static_cast<gssize>(text.size()), nullptr);
  }

  std::string root_;
  wsuh::onvif::Settings settings_;
  std::unique_ptr<wsuh::onvif::OnvifHost> host_;
};

Device &device() {
  static Device *made = new Device();
  return *made;
}

const std::string &time_request() {
  static const std::string body = wsuh::onvif::soap_envelope("", kTime);
  return body;
}

void BM_Anonymous_Whole(benchmark::State &state) {
  for (auto _ : state)
    if (device().serve(time_request()) != 200) state.SkipWithError("not answered 200");
}

void BM_Anonymous_Read(benchmark::State &state) {
  device();
  for (auto _ : state) {
    wsuh::onvif::SoapRequest request;
    if (wsuh::onvif::read_envelope(time_request(), request) != wsuh::onvif::EnvelopeProblem::none)
      state.SkipWithError("not read");
  }
}

void BM_Anonymous_Library(benchmark::State &state) {
  device();
  wsd_wssecurity_userdata record;
  wsuh_sample_host_userdata_anonymous(&record);
  wsuh_sample_host_set_userdata(&record);
  for (auto _ : state)
    if (!wssecurity_uh_allowed_access(nullptr, "tds:GetSystemDateAndTime", nullptr, nullptr))
      state.SkipWithError("refused");
  wsuh_sample_host_set_userdata(nullptr);
}

void BM_Anonymous_Answer(benchmark::State &state) {
  const wsuh::onvif::RequestContext context{device().settings(), "127.0.0.1", 8080, nullptr};
  for (auto _ : state) {
    wsuh::onvif::SoapResponse response;
    wsuh::onvif::get_system_date_and_time(context, nullptr, response);
    benchmark::DoNotOptimize(response.serialize());
  }
}

void BM_Anonymous_LogLine(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(wsuh::onvif::log_line(
        G_LOG_LEVEL_MESSAGE, "onvif-host",
        "/onvif/device_service tds:GetSystemDateAndTime as anonymous from 127.0.0.1: 200"));
}

// Each iteration's envelope is made beforehand, with a nonce of its own.
void BM_Token_Whole(benchmark::State &state) {
  constexpr std::size_t kMade = 4096;
  std::vector<std::string> bodies;
  static unsigned long nonce = 0;  // across the runs the benchmark makes of this function
  const auto make = [&] {
    bodies.clear();
    const std::string created = wsuh::onvif::iso8601(g_get_real_time());
    for (std::size_t i = 0; i < kMade; ++i) {
      wsuh::onvif::TokenXml token =
          wsuh::onvif::digest_token("Adm1n-pass", "steps nonce " + std::to_string(++nonce), created);
      token.username = "admin";
      token.created = created;
      bodies.push_back(wsuh::onvif::soap_envelope(token.security(), kInformation));
    }
  };
  std::size_t next = kMade;
  for (auto _ : state) {
    if (next == kMade) {
      state.PauseTiming();
      make();
      next = 0;
      state.ResumeTiming();
    }
    if (const unsigned status = device().serve(bodies[next++]); status != 200) state.SkipWithError(("not answered 200: " + std::to_string(status)).c_str());
  }
}

BENCHMARK(BM_Anonymous_Whole)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Anonymous_Read)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Anonymous_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Anonymous_Answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Anonymous_LogLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Token_Whole)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
