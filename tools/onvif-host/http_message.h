/* SPDX-License-Identifier: MIT */
// A request as the host reads it and the answer it gives, whatever carried them: the HTTP
// server, or a benchmark's or fuzzer's own.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

namespace wsuh::onvif {

struct HttpRequest {
  std::string_view method;
  std::string_view path;
  std::string target;                  // the path and query as the request line had them
  const char *authorization = nullptr;  // the Authorization header, or nullptr
  const char *content_type = nullptr;   // the Content-Type header's media type, or nullptr
  std::string_view body;
  std::string peer = "an unknown address";  // the client's address
  std::string host;  // the address the client reached ("[...]" around IPv6); empty: --address
  guint port = 0;    // the port it reached; 0: --port
};

struct HttpAnswer {
  unsigned status = 0;
  std::string content_type;            // empty: no body
  std::string body;
  std::string_view static_body;        // in place of body: data that outlives the answer
  std::vector<std::string> challenges;  // the WWW-Authenticate values
  const char *allow = nullptr;          // the Allow header of a 405
};

}  // namespace wsuh::onvif
