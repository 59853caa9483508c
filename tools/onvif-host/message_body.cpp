// SPDX-License-Identifier: MIT
#include "tools/onvif-host/message_body.h"

#include <cstring>

namespace wsuh::onvif {

void wipe_body(SoupMessageBody *body) {
  goffset offset = 0;
  while (GBytes *chunk = soup_message_body_get_chunk(body, offset)) {
    gsize size = 0;
    auto *data = static_cast<char *>(const_cast<void *>(g_bytes_get_data(chunk, &size)));
    if (size > 0) explicit_bzero(data, size);
    g_bytes_unref(chunk);
    if (size == 0) break;
    offset += static_cast<goffset>(size);
  }
  if (body->data != nullptr && body->length > 0)
    explicit_bzero(const_cast<char *>(body->data), static_cast<std::size_t>(body->length));
}

}  // namespace wsuh::onvif
