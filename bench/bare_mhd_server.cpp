// SPDX-License-Identifier: MIT
// A bare libmicrohttpd server that answers every request with the same bytes: what the
// HTTP library costs without the host. Its own listener, epoll, --threads N workers,
// connections kept alive as the clients ask.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string body;
const char *content_type = "application/soap+xml; charset=utf-8";
MHD_Response *response = nullptr;

MHD_Result on_request(void *, MHD_Connection *connection, const char *, const char *, const char *,
                      const char *, size_t *upload_size, void **context) {
  static int started;
  if (*context == nullptr) {
    *context = &started;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  return MHD_queue_response(connection, 200, response);
}

}  // namespace

int main(int argc, char **argv) {
  unsigned port = 0, threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") port = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (option == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (option == "--content-type") content_type = argv[i + 1];
    else if (option == "--body") {
      std::ifstream file(argv[i + 1]);
      std::stringstream text;
      text << file.rdbuf();
      body = text.str();
    } else {
      std::fprintf(stderr, "usage: bare-mhd-server [--port P] [--threads N] [--body FILE] [--content-type T]\n");
      return 2;
    }
  }
  response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", content_type);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon *daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, static_cast<uint16_t>(port), nullptr, nullptr,
      on_request, nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE,
      threads > 1 ? threads : 0u, MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096u, MHD_OPTION_CONNECTION_LIMIT,
      4096u, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "bare-mhd-server: cannot start\n");
    return 1;
  }
  const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("listening on %u\n", info->port);
  std::fflush(stdout);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signal = 0;
  sigwait(&signals, &signal);
  MHD_stop_daemon(daemon);
  MHD_destroy_response(response);
  return 0;
}
