/* SPDX-License-Identifier: MIT */
/*
 * wsd_host.h - functions of the host daemon's libraries that the library calls.
 *
 * The library leaves these undefined; the daemon (libwsdutil, libglib-utils, libzolog)
 * defines them. What the library passes and relies on is stated with each.
 */
#ifndef WSD_HOST_H
#define WSD_HOST_H

#include <glib.h>

G_BEGIN_DECLS

/* Security record of the request being served. */
typedef struct {
  guint32 levels; /* the caller's internal level bits */
  guint32 qualifier1, qualifier2, qualifier3, qualifier4, qualifier5, qualifier6, qualifier7,
      qualifier8, qualifier9;
} wsd_wssecurity_userdata;

/* One persisted user change. Lives only for the wsd_digest() call. */
typedef struct {
  const gchar *action; /* "create", "delete" or "set" */
  gchar *user_list;    /* base64 of the list text, NULL when that text is empty */
  guint32 reserved;    /* always 0 */
} wsd_digest_request;

/* -1 is failure, any other value success. Must not keep the request after returning. */
gint wsd_digest(wsd_digest_request *request);

/* The calling request's security record, or NULL. Borrowed; never freed by the library. */
const wsd_wssecurity_userdata *wsd_get_wssecurity_userdata(gpointer request,
                                                           const gchar *operation,
                                                           gpointer arg3, gpointer arg4);

/* Reads a device parameter; the accepted values follow the name, ended by NULL.
 * Returns a new text (g_free) or NULL. */
gchar *wsd_prm_read_validate(const gchar *name, ...) G_GNUC_NULL_TERMINATED;

/* Tells the host to re-read the URL policy. The result is not used. */
gint wsd_rtsp_read_config(void);

/* Reversible text encoding for colon-separated files: an encoded text never holds ":" or
 * a line break and never begins with "#". Both return a new text (g_free) or NULL. */
gchar *keyfile_encode(const gchar *text);
gchar *keyfile_decode(const gchar *text);

/* Converts a decimal text; *failed is set on every call, nonzero when the text is no
 * number. */
guint string_to_guint(const gchar *text, gint *failed);

/* Called right before every message the library logs. Harmless to call any number of
 * times. */
gint zo_log_initialize(void);

G_END_DECLS

#endif /* WSD_HOST_H */
