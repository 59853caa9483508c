/* SPDX-License-Identifier: MIT */
/* A Unix socket connection whose output stream wipes what passed through it once the
 * socket has taken it. GDBus serializes every message it sends into a buffer of its own,
 * hands the buffer to the connection's output stream and frees it unwiped once written:
 * over this connection the buffer is all zero by then, so a message that carried a
 * password leaves no copy of it behind. Everything else (reading, credentials, closing)
 * is the Unix connection's own, on the same socket: a Unix connection, because GLib's
 * client offers EXTERNAL authentication only over one (over a plain GIOStream it sends no
 * credentials and gives up). A message carrying file descriptors cannot be sent over it,
 * since GDBus passes them only through the socket's own stream; the library's calls
 * carry none. */
#pragma once

#include <gio/gio.h>
#include <gio/gunixconnection.h>

G_BEGIN_DECLS

/* A new connection on `connection`'s socket, or a new reference to `connection` itself
 * when it is no Unix socket connection (nothing is wiped then). */
GIOStream *wsuh_wiping_connection_new(GIOStream *connection);

G_END_DECLS
