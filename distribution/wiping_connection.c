/* SPDX-License-Identifier: MIT */
#include "distribution/wiping_connection.h"

#include <string.h>

/* The output stream: writes go to the socket's own stream; an asynchronous write, the way
 * GDBus writes its messages, wipes the bytes the socket took. A synchronous write does
 * not: GDBus's authentication writes texts that may lie in read-only memory, and they
 * hold no secret. */
typedef struct {
  GOutputStream parent_instance;
  GOutputStream *socket_stream;
} WsuhWipingOutputStream;

typedef struct {
  GOutputStreamClass parent_class;
} WsuhWipingOutputStreamClass;

GType wsuh_wiping_output_stream_get_type(void);
G_DEFINE_TYPE(WsuhWipingOutputStream, wsuh_wiping_output_stream, G_TYPE_OUTPUT_STREAM)

typedef struct {
  void *buffer;
  gsize count;
} PendingWrite;

static GPollableOutputStream *socket_stream_of(GTask *task) {
  WsuhWipingOutputStream *self = g_task_get_source_object(task);
  return G_POLLABLE_OUTPUT_STREAM(self->socket_stream);
}

static void write_when_writable(GTask *task);

static gboolean on_writable(GObject *stream, gpointer task) {
  (void)stream;
  write_when_writable(task);
  return G_SOURCE_REMOVE;
}

/* Writes what the socket takes now, or waits until it takes some. The caller's buffer is
 * wiped as far as it was written; a write that fails wipes all of it, since the caller
 * (GDBus) drops a message whose write failed. */
static void write_when_writable(GTask *task) {
  PendingWrite *write = g_task_get_task_data(task);
  GError *error = NULL;
  const gssize written = g_pollable_output_stream_write_nonblocking(socket_stream_of(task), write->buffer,
                                                                    write->count, g_task_get_cancellable(task),
                                                                    &error);
  if (written < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    g_error_free(error);
    GSource *source = g_pollable_output_stream_create_source(socket_stream_of(task), g_task_get_cancellable(task));
    g_task_attach_source(task, source, (GSourceFunc)(void (*)(void))on_writable);
    g_source_unref(source);
    return;
  }
  explicit_bzero(write->buffer, written < 0 ? write->count : (gsize)written);
  if (written < 0)
    g_task_return_error(task, error);
  else
    g_task_return_int(task, written);
  g_object_unref(task);
}

static void write_async(GOutputStream *stream, const void *buffer, gsize count, int io_priority,
                        GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  GTask *task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, io_priority);
  PendingWrite *write = g_new(PendingWrite, 1);
  /* The buffer is the caller's own heap block, handed over for the write. */
  write->buffer = (void *)buffer;
  write->count = count;
  g_task_set_task_data(task, write, g_free);
  write_when_writable(task);
}

static gssize write_finish(GOutputStream *stream, GAsyncResult *result, GError **error) {
  (void)stream;
  return g_task_propagate_int(G_TASK(result), error);
}

static gssize write_fn(GOutputStream *stream, const void *buffer, gsize count, GCancellable *cancellable,
                       GError **error) {
  return g_output_stream_write(((WsuhWipingOutputStream *)stream)->socket_stream, buffer, count, cancellable, error);
}

/* The socket is the connection's to close. */
static gboolean close_fn(GOutputStream *stream, GCancellable *cancellable, GError **error) {
  (void)stream;
  (void)cancellable;
  (void)error;
  return TRUE;
}

static void wsuh_wiping_output_stream_dispose(GObject *object) {
  g_clear_object(&((WsuhWipingOutputStream *)object)->socket_stream);
  G_OBJECT_CLASS(wsuh_wiping_output_stream_parent_class)->dispose(object);
}

static void wsuh_wiping_output_stream_class_init(WsuhWipingOutputStreamClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = wsuh_wiping_output_stream_dispose;
  GOutputStreamClass *stream_class = G_OUTPUT_STREAM_CLASS(klass);
  stream_class->write_fn = write_fn;
  stream_class->write_async = write_async;
  stream_class->write_finish = write_finish;
  stream_class->close_fn = close_fn;
}

static void wsuh_wiping_output_stream_init(WsuhWipingOutputStream *self) { (void)self; }

/* The connection: a Unix connection (so that GDBus sends credentials and may use
 * EXTERNAL authentication) whose output stream is the wiping one. */
typedef struct {
  GUnixConnection parent_instance;
  GOutputStream *output;
} WsuhWipingConnection;

typedef struct {
  GUnixConnectionClass parent_class;
} WsuhWipingConnectionClass;

GType wsuh_wiping_connection_get_type(void);
G_DEFINE_TYPE(WsuhWipingConnection, wsuh_wiping_connection, G_TYPE_UNIX_CONNECTION)

static GOutputStream *get_output_stream(GIOStream *stream) {
  WsuhWipingConnection *self = (WsuhWipingConnection *)stream;
  if (self->output == NULL) {
    GOutputStream *socket_stream = G_IO_STREAM_CLASS(wsuh_wiping_connection_parent_class)->get_output_stream(stream);
    WsuhWipingOutputStream *output = g_object_new(wsuh_wiping_output_stream_get_type(), NULL);
    output->socket_stream = g_object_ref(socket_stream);
    self->output = G_OUTPUT_STREAM(output);
  }
  return self->output;
}

static void wsuh_wiping_connection_dispose(GObject *object) {
  G_OBJECT_CLASS(wsuh_wiping_connection_parent_class)->dispose(object);
  g_clear_object(&((WsuhWipingConnection *)object)->output);
}

static void wsuh_wiping_connection_class_init(WsuhWipingConnectionClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = wsuh_wiping_connection_dispose;
  G_IO_STREAM_CLASS(klass)->get_output_stream = get_output_stream;
}

static void wsuh_wiping_connection_init(WsuhWipingConnection *self) { (void)self; }

GIOStream *wsuh_wiping_connection_new(GIOStream *connection) {
  if (!G_IS_UNIX_CONNECTION(connection)) return g_object_ref(connection);
  GSocket *socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection));
  return g_object_new(wsuh_wiping_connection_get_type(), "socket", socket, NULL);
}
