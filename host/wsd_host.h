/* SPDX-License-Identifier: MIT */
/**
 * @file wsd_host.h
 * @brief The functions of the host daemon's libraries that the library calls.
 *
 * The library leaves these undefined; the daemon (libwsdutil, libglib-utils, libzolog)
 * defines them, or links libwssecurity-uh-sample-host (wsuh_sample_host.h) while it has
 * none of its own. What the library passes and relies on is stated with each;
 * wsuh-host-check(1) checks a host library against it.
 */
#ifndef WSD_HOST_H
#define WSD_HOST_H

#include <glib.h>

G_BEGIN_DECLS

/** The security record of the request being served, which the daemon fills in when it
 * has authenticated the caller (or taken it for anonymous). */
typedef struct {
  guint32 levels;     /**< The caller's internal level bits (WSSECURITY_UH_LEVEL_*). */
  guint32 qualifier1; /**< The daemon's own; not read by the library. */
  guint32 qualifier2; /**< Nonzero when the caller was authenticated; a caller whose levels
                           lack the anonymous bit is refused without it. */
  guint32 qualifier3; /**< The daemon's own; not read by the library. */
  guint32 qualifier4; /**< The daemon's own; not read by the library. */
  guint32 qualifier5; /**< The daemon's own; not read by the library. */
  guint32 qualifier6; /**< The daemon's own; not read by the library. */
  guint32 qualifier7; /**< The daemon's own; not read by the library. */
  guint32 qualifier8; /**< The daemon's own; not read by the library. */
  guint32 qualifier9; /**< The daemon's own; not read by the library. */
} wsd_wssecurity_userdata;

/** One persisted user change, as wsd_digest() is told of it. Lives only for the call. */
typedef struct {
  const gchar *action; /**< "create", "delete" or "set". */
  gchar *user_list;    /**< Base64 of the list text, NULL when that text is empty. */
  guint32 reserved;    /**< Always 0. */
} wsd_digest_request;

/** Told of every persisted user change, before the users file is rewritten.
 * @param request The change; must not be kept after returning.
 * @return -1 for failure (the change is not persisted), any other value for success. */
gint wsd_digest(wsd_digest_request *request);

/** The security record of the calling request. wssecurity_uh_allowed_access() hands its
 * four arguments on unchanged.
 * @param request The daemon's request.
 * @param operation The operation key.
 * @param arg3 The daemon's own.
 * @param arg4 The daemon's own.
 * @return The record, borrowed (never freed by the library), or NULL. */
const wsd_wssecurity_userdata *wsd_get_wssecurity_userdata(gpointer request,
                                                           const gchar *operation,
                                                           gpointer arg3, gpointer arg4);

/** Reads a device parameter; the library asks for root.System.RootPwdSet with "Yes",
 * "yes", "No" and "no".
 * @param name The parameter's name, then the accepted values, ended by NULL.
 * @return A new text (g_free()) when the value is one of those accepted, or NULL. */
gchar *wsd_prm_read_validate(const gchar *name, ...) G_GNUC_NULL_TERMINATED;

/** Tells the host to re-read the URL policy, after each generation.
 * @return Not used. */
gint wsd_rtsp_read_config(void);

/** Encodes a text for a colon-separated file: the encoding never holds ":" or a line break
 * and never begins with "#", and keyfile_decode() gives the text back.
 * @param text The text, such as a password.
 * @return A new text (g_free()) or NULL. */
gchar *keyfile_encode(const gchar *text);
/** Decodes a text keyfile_encode() encoded.
 * @param text The encoded text.
 * @return A new text (g_free()) or NULL for a text that is no encoding. */
gchar *keyfile_decode(const gchar *text);

/** Converts a decimal text to a number.
 * @param text The text.
 * @param failed Set on every call: nonzero when the text is no number of 32 bits.
 * @return The number; any value when *failed is set nonzero. */
guint string_to_guint(const gchar *text, gint *failed);

/** Called right before every message the library logs; harmless to call any number of
 * times.
 * @return Not used. */
gint zo_log_initialize(void);

G_END_DECLS

#endif /* WSD_HOST_H */
