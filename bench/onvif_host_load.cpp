// SPDX-License-Identifier: MIT
// The ONVIF host under load, against bare servers answering the same bytes, as ratios
// measured in one run (turns of each, medians): the host pinned to its cores, the load
// generator (http_load.h) on others. Not a test: `make bench-host`.
//
//   keep-alive     64 clients on kept-alive connections: the host (--threads 1) against a
//                  bare libmicrohttpd server of one thread (the goal: at least 0.8)
//   server layer   the same load on the host's HTTP layer alone (bench/host_layer_server.cpp,
//                  answering the same bytes) against the bare server: what the layer costs
//   above HTTP     the host against its layer alone: what its work above HTTP costs
//   new connection 64 clients, a connection per request: the host against a bare libsoup
//                  server that accepts as the host did before (at least 0.7)
//   threads        the host with --threads 4 on four cores against --threads 1 on one
//                  (at least 3)
//   memory         the host's resident set over a million requests (flat), and over a
//                  million connections (memory-connections)
//
// Each line gives the medians of the requests a second, the server's CPU time per
// request and the ratio. The request: an anonymous GetSystemDateAndTime.
//
//   onvif_host_load [--turns 5] [--seconds 4] [--requests 1000000] [--host-cpus 2,3,4,5]
//                   [--load-cpus 8,9,10,11,12,13] [--only NAME]
#include <fcntl.h>
#include <glib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/http_load.h"
#include "tests/onvif-host/users_file_text.h"

namespace {

using wsuh::bench::LoadResult;
using wsuh::bench::LoadSettings;

struct Options {
  int turns = 5;
  double seconds = 4;
  unsigned long requests = 1000000;
  std::vector<int> host_cpus = {2, 3, 4, 5};
  std::vector<int> load_cpus = {8, 9, 10, 11, 12, 13};
  std::string only;
};

std::vector<int> cpu_list(const std::string &text) {
  std::vector<int> cpus;
  std::stringstream list(text);
  for (std::string cpu; std::getline(list, cpu, ',');) cpus.push_back(std::stoi(cpu));
  return cpus;
}

// A server started on some cores, its port read from the first line it prints.
struct Server {
  pid_t pid = -1;
  unsigned port = 0;

  Server(std::vector<std::string> argv, const std::vector<int> &cpus) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : cpus) CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<char *> args;
      for (std::string &arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    for (char c; read(out[0], &c, 1) == 1 && c != '\n';) line += c;
    close(out[0]);
    const std::size_t colon = line.find_last_of(": ");
    if (colon != std::string::npos) port = static_cast<unsigned>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
  }
  ~Server() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
};

// The device tree the host runs on: one user, so that access control is on.
std::string make_device() {
  gchar *root = g_dir_make_tmp("wsuh-bench-load-XXXXXX", nullptr);
  const std::string tree = root;
  g_free(root);
  for (const char *sub : {"/etc/ws/security", "/usr/etc/defaultfiles", "/var/run/wsd", "/etc/wsd"})
    std::filesystem::create_directories(tree + sub);
  const auto write = [&](const std::string &path, const std::string &text) { std::ofstream(tree + path) << text; };
  write("/etc/ws/security/ws_users", wsuh::onvif::users_file_text({{"admin", "Adm1n-pass", 8}}));
  std::ifstream policy(WSUH_SAMPLE_POLICY);
  std::stringstream text;
  text << policy.rdbuf();
  write("/usr/etc/defaultfiles/access_policy", text.str());
  write("/etc/ws/security/access_policy", text.str());
  write("/etc/wsd/parameters.conf", "[root.System]\nRootPwdSet=no\n");
  std::filesystem::permissions(tree + "/etc/ws/security/ws_users", std::filesystem::perms(0640));
  return tree;
}

std::string request() {
  const std::string body =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
      "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
  return "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/soap+xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One answer's body, as the host gives it.
std::string answer_body(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  const std::string sent = wsuh::bench::with_connection(request(), false);
  (void)!write(fd, sent.data(), sent.size());
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? "" : got.substr(end + 4);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Measured {
  std::vector<double> rates, cpu;
};

LoadResult load(const Server &server, const Options &options, bool keep_alive,
                std::vector<int> cpus, unsigned threads) {
  LoadSettings settings;
  settings.port = server.port;
  settings.keep_alive = keep_alive;
  settings.request = wsuh::bench::with_connection(request(), keep_alive);
  settings.seconds = options.seconds;
  settings.cpus = std::move(cpus);
  settings.threads = threads;
  settings.server = server.pid;
  LoadResult result;
  std::string error;
  if (!run_load(settings, result, error)) std::fprintf(stderr, "onvif_host_load: %s\n", error.c_str());
  return result;
}

// Turns of each server under the same load, alternating; prints the medians and their ratio.
void compare(const char *name, const char *goal, Server &first, Server &second, const Options &options,
             bool keep_alive, const std::vector<int> &load_cpus, unsigned load_threads) {
  Measured measured[2];
  Server *servers[2] = {&first, &second};
  for (int turn = 0; turn < options.turns; ++turn)
    for (int i = 0; i < 2; ++i) {
      const LoadResult result = load(*servers[(turn + i) % 2], options, keep_alive, load_cpus, load_threads);
      Measured &into = measured[(turn + i) % 2];
      into.rates.push_back(result.rate());
      into.cpu.push_back(result.server_cpu_us_per_request);
    }
  const double a = median(measured[0].rates), b = median(measured[1].rates);
  std::printf("%-15s %10.0f/s %6.1f us  against %10.0f/s %6.1f us  ratio %.2f (goal %s)\n", name, a,
              median(measured[0].cpu), b, median(measured[1].cpu), b > 0 ? a / b : 0, goal);
  std::fflush(stdout);
}

void follow_memory(const Server &server, LoadSettings settings, unsigned long requests);

}  // namespace

int main(int argc, char **argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--turns") options.turns = std::stoi(value);
    else if (option == "--seconds") options.seconds = std::stod(value);
    else if (option == "--requests") options.requests = std::stoul(value);
    else if (option == "--host-cpus") options.host_cpus = cpu_list(value);
    else if (option == "--load-cpus") options.load_cpus = cpu_list(value);
    else if (option == "--only") options.only = value;
  }
  // A tree for each host: a running host holds its tree's lock, so no second one starts on it.
  std::vector<std::string> trees;
  const std::string tree = trees.emplace_back(make_device());
  const std::vector<int> one_cpu{options.host_cpus.front()};
  const std::vector<int> four_cpus(options.host_cpus.begin(),
                                   options.host_cpus.begin() + std::min<std::size_t>(4, options.host_cpus.size()));
  const std::vector<int> two_load(options.load_cpus.begin(),
                                  options.load_cpus.begin() + std::min<std::size_t>(2, options.load_cpus.size()));
  bool first_host = true;
  const auto host = [&](const char *threads, const std::vector<int> &cpus) {
    const std::string own = std::exchange(first_host, false) ? tree : trees.emplace_back(make_device());
    return Server({WSUH_ONVIF_HOST, "--device", own, "--port", "0", "--threads", threads}, cpus);
  };
  const auto wanted = [&](const char *name) { return options.only.empty() || options.only == name; };
  Server probe = host("1", one_cpu);
  const std::string body = answer_body(probe.port);
  const std::string body_file = tree + "/answer.xml";
  std::ofstream(body_file) << body;
  std::printf("the host: %s; the answer: %zu bytes; medians of %d turns of %.0f s each\n", WSUH_ONVIF_HOST,
              body.size(), options.turns, options.seconds);
  if (wanted("keep-alive")) {
    Server bare({WSUH_BARE_MHD_SERVER, "--port", "0", "--body", body_file}, one_cpu);
    compare("keep-alive", ">= 0.8", probe, bare, options, true, two_load, 2);
  }
  if (wanted("server-layer")) {
    Server layer({WSUH_HOST_LAYER_SERVER, "--port", "0", "--body", body_file}, one_cpu);
    Server bare({WSUH_BARE_MHD_SERVER, "--port", "0", "--body", body_file}, one_cpu);
    compare("server layer", "-", layer, bare, options, true, two_load, 2);
    compare("above HTTP", "-", probe, layer, options, true, two_load, 2);
  }
#ifdef WSUH_BARE_SOUP_SERVER
  if (wanted("new-connection")) {
    Server bare({WSUH_BARE_SOUP_SERVER, "--accept", "--port", "0", "--body", body_file}, one_cpu);
    compare("new connection", ">= 0.7", probe, bare, options, false, two_load, 2);
  }
#endif
  if (wanted("threads")) {
    Server four = host("4", four_cpus);
    compare("threads 4 to 1", ">= 3", four, probe, options, true, options.load_cpus,
            static_cast<unsigned>(options.load_cpus.size()));
  }
  if (wanted("memory")) {
    // A million requests over kept-alive connections (each closing after its 1000), the
    // resident set sampled at each tenth.
    Server fresh = host("1", one_cpu);
    LoadSettings settings;
    settings.port = fresh.port;
    settings.request = request();
    settings.cpus = two_load;
    settings.warmup_seconds = 0;
    std::printf("memory          resident KiB at each tenth of %lu requests:", options.requests);
    follow_memory(fresh, settings, options.requests);
  }
  if (wanted("memory-connections")) {
    // As many connections, one request each.
    Server fresh = host("1", one_cpu);
    LoadSettings settings;
    settings.port = fresh.port;
    settings.keep_alive = false;
    settings.request = wsuh::bench::with_connection(request(), false);
    settings.cpus = two_load;
    settings.warmup_seconds = 0;
    std::printf("memory          resident KiB at each tenth of %lu connections:", options.requests);
    follow_memory(fresh, settings, options.requests);
  }
  std::error_code ignored;
  for (const std::string &made : trees) std::filesystem::remove_all(made, ignored);
  return 0;
}

namespace {

void follow_memory(const Server &server, LoadSettings settings, unsigned long requests) {
  {
    unsigned long done = 0;
    settings.seconds = 1;
    settings.threads = 2;
    unsigned long next = 0;
    while (done < requests) {
      LoadResult result;
      std::string error;
      if (!run_load(settings, result, error) || result.answered == 0) break;
      done += result.answered;
      if (done >= next) {
        std::printf(" %ld", server.rss_kib());
        std::fflush(stdout);
        next += requests / 10;
      }
    }
    std::printf("\n");
  }
}

}  // namespace
