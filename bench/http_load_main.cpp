// SPDX-License-Identifier: MIT
// http-load: the load generator from the command line, for measuring any server by hand.
//   http-load --port P [--clients 64] [--threads 2] [--close] [--seconds 5] [--cpus 4,5]
//             [--server PID] REQUEST-FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/http_load.h"

int main(int argc, char **argv) {
  wsuh::bench::LoadSettings settings;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (option == "--port") settings.port = static_cast<unsigned>(std::stoul(value()));
    else if (option == "--clients") settings.clients = static_cast<unsigned>(std::stoul(value()));
    else if (option == "--threads") settings.threads = static_cast<unsigned>(std::stoul(value()));
    else if (option == "--seconds") settings.seconds = std::stod(value());
    else if (option == "--warmup") settings.warmup_seconds = std::stod(value());
    else if (option == "--close") settings.keep_alive = false;
    else if (option == "--server") settings.server = static_cast<pid_t>(std::stol(value()));
    else if (option == "--cpus") {
      std::stringstream list(value());
      for (std::string cpu; std::getline(list, cpu, ',');) settings.cpus.push_back(std::stoi(cpu));
    } else file = option;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  settings.request = wsuh::bench::with_connection(text.str(), settings.keep_alive);
  if (settings.port == 0 || settings.request.empty()) {
    std::fprintf(stderr, "usage: http-load --port P [--clients N] [--threads N] [--close] [--seconds S] "
                         "[--warmup S] [--cpus A,B] [--server PID] REQUEST-FILE\n");
    return 2;
  }
  wsuh::bench::LoadResult result;
  std::string error;
  if (!wsuh::bench::run_load(settings, result, error)) {
    std::fprintf(stderr, "http-load: %s\n", error.c_str());
    return 1;
  }
  std::printf("%.0f requests/s, %llu answered, %llu failed in %.2f s", result.rate(),
              static_cast<unsigned long long>(result.answered),
              static_cast<unsigned long long>(result.failed), result.seconds);
  if (settings.server != 0) std::printf(", server %.1f us CPU per request", result.server_cpu_us_per_request);
  std::printf("\n");
  return 0;
}
