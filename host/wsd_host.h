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

/**
 * The security record of the request being served: who the caller is, as the daemon
 * established it.
 *
 * The daemon fills one for each request and hands it out through
 * wsd_get_wssecurity_userdata(); the library only reads it, in
 * wssecurity_uh_allowed_access(), where it compares it with the operation's access rule.
 * Every rule the library makes from the access policy holds the mask of the levels it
 * admits, qualifier2 1 and every other qualifier 0. So a daemon fills the record in one of
 * two ways, and leaves every other field 0:
 *
 *  - a caller it has authenticated as a user (a UsernameToken or HTTP Digest answer that
 *    passed wssecurity_uh_validate_password()): `levels` the user's level bit, as
 *    wssecurity_uh_get_user_level() answers it, and `qualifier2` 1. The caller may run the
 *    operation when that bit is in the rule's mask;
 *  - a caller without credentials, or whose credentials were refused: `levels`
 *    WSSECURITY_UH_LEVEL_ANONYMOUS (1) and `qualifier2` 0. The caller may run the operation
 *    when the rule's mask holds the anonymous bit.
 *
 * A record whose `levels` lacks the anonymous bit and whose `qualifier2` is 0 is refused
 * at once, without a message and without looking at the rule: an authenticated caller
 * whose `qualifier2` was left 0 is refused everything. The sample host's
 * wsuh_sample_host_userdata_authenticated() and wsuh_sample_host_userdata_anonymous() fill
 * the record these two ways.
 *
 * How the library compares: `qualifier1`, `qualifier2` and `qualifier4` to `qualifier9`
 * with the rule's; `qualifier3` it never reads. When all eight equal the rule's, the
 * caller is admitted if `levels` shares a bit with the rule's mask; when any differs, only
 * if `levels` holds the anonymous bit and shares a bit with the mask. While access control
 * is off (no users and no root password), every request is admitted whatever its record.
 */
typedef struct {
  /** The caller's internal level bits (WSSECURITY_UH_LEVEL_* of wssecurity_uh.h): a user's
   *  one bit, or WSSECURITY_UH_LEVEL_ANONYMOUS for a caller without credentials. */
  guint32 levels;
  /** Compared with the rule's, which is always 0: 0. */
  guint32 qualifier1;
  /** The caller is authenticated: 1 for a user the daemon has authenticated (as in every
   *  rule), 0 for an anonymous caller. Without the anonymous bit in `levels`, 0 refuses the
   *  caller outright. */
  guint32 qualifier2;
  /** Not read by the library: the daemon's own. */
  guint32 qualifier3;
  guint32 qualifier4; /**< Compared with the rule's, which is always 0: 0. */
  guint32 qualifier5; /**< Compared with the rule's, which is always 0: 0. */
  guint32 qualifier6; /**< Compared with the rule's, which is always 0: 0. */
  guint32 qualifier7; /**< Compared with the rule's, which is always 0: 0. */
  guint32 qualifier8; /**< Compared with the rule's, which is always 0: 0. */
  guint32 qualifier9; /**< Compared with the rule's, which is always 0: 0. */
} wsd_wssecurity_userdata;

/** One persisted user change, as wsd_digest() is told of it. Lives only for the call. */
typedef struct {
  const gchar *action; /**< The kind of change: "create", "delete" or "set". */
  gchar *user_list;    /**< Base64 of the list text, NULL when that text is empty. */
  guint32 reserved;    /**< Always 0. */
} wsd_digest_request;

/** Told of every persisted user change, before the users file is rewritten.
 * @param request The change; must not be kept after returning.
 * @return -1 for failure (the change is not persisted), any other value for success. */
gint wsd_digest(wsd_digest_request *request);

/** The security record of the calling request (see wsd_wssecurity_userdata).
 * wssecurity_uh_allowed_access() hands its four arguments on unchanged.
 * @param request The daemon's request.
 * @param operation The operation key.
 * @param arg3 The daemon's own.
 * @param arg4 The daemon's own.
 * @return The record, borrowed (never freed by the library), or NULL, which refuses the
 *         request while access control is on. */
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
