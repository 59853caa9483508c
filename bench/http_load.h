/* SPDX-License-Identifier: MIT */
// A load generator for HTTP servers on loopback: a number of clients, each sending one
// request, reading its whole response and sending the next, over one connection kept
// alive or a new connection per request. Epoll, non-blocking, threads of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wsuh::bench {

struct LoadSettings {
  std::string address = "127.0.0.1";
  unsigned port = 0;
  unsigned clients = 64;
  unsigned threads = 2;        // each with clients / threads of the clients
  bool keep_alive = true;      // false: a new connection per request ("Connection: close")
  std::string request;         // the request's bytes, as sent
  double seconds = 5;          // measured, after the warm-up
  double warmup_seconds = 1;
  std::vector<int> cpus;       // the cores the threads run on, in turn; empty: any
  pid_t server = 0;            // a process whose CPU time per request is reported
};

struct LoadResult {
  std::uint64_t answered = 0;  // whole responses with status 200 in the measured time
  std::uint64_t failed = 0;    // other statuses, resets and connections ended early
  double seconds = 0;
  double server_cpu_us_per_request = 0;  // when a server process was named
  double rate() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// Runs the load; false with `error` set when it could not start.
bool run_load(const LoadSettings &settings, LoadResult &result, std::string &error);

// The request with "Connection: close" in its head, or without a Connection header.
std::string with_connection(const std::string &request, bool keep_alive);

}  // namespace wsuh::bench
