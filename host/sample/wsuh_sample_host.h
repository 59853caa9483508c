/* SPDX-License-Identifier: MIT */
/**
 * @file wsuh_sample_host.h
 * @brief A sample of the host functions (wsd_host.h) for a web-services daemon that has
 * none of its own yet: libwssecurity-uh-sample-host.so.1.
 *
 * Link it beside libwssecurity-uh and the library finds its eight host functions here:
 *
 *   cc daemon.c $(pkg-config --cflags --libs wssecurity-uh wssecurity-uh-sample-host)
 *
 * What each host function does in this sample:
 *
 * @verbatim
 *  keyfile_encode, keyfile_decode
 *     Percent-encoding of the five bytes ':', CR, LF, '%' and '#' as "%3A", "%0D",
 *     "%0A", "%25" and "%23"; every other byte stays as it is. An encoded text therefore
 *     never holds ':' or a line break and never begins with '#', and decoding gives back
 *     every byte string exactly. The decoder takes upper- or lower-case hex digits and
 *     answers NULL for a raw ':', CR or LF, a '%' without two hex digits after it, and
 *     "%00". Both size their result before writing it and wipe what they free on failure
 *     (the library encodes passwords); the result is the caller's (g_free).
 *  string_to_guint
 *     Plain decimal digits from "0" to "4294967295" (leading zeros are taken). Anything
 *     else sets *failed and returns 0: an empty text, a sign, a blank or a line end
 *     anywhere, any other character, a value beyond 32 bits. *failed is set on every call.
 *  wsd_prm_read_validate
 *     Reads the parameter store: a GLib key file in which the parameter
 *     "root.System.RootPwdSet" is the key RootPwdSet of the group [root.System]:
 *
 *       [root.System]
 *       RootPwdSet=no
 *
 *     The file is read on every call, so a change shows at the library's next read. Its
 *     path is the one given to wsuh_sample_host_set_parameters_file(), else
 *     $WSUH_SAMPLE_HOST_PARAMETERS, else WSUH_SAMPLE_HOST_PARAMETERS_FILE. The value is
 *     answered (a new text, g_free) when it is one of the accepted values after the name,
 *     or when none are given; NULL when the file, the group or the key is missing or the
 *     value is not accepted.
 *  wsd_get_wssecurity_userdata
 *     The security record that the calling thread set with
 *     wsuh_sample_host_set_userdata(), or NULL. The daemon fills it with
 *     wsuh_sample_host_userdata_authenticated() or wsuh_sample_host_userdata_anonymous()
 *     and sets it on the thread that serves a request, before it asks
 *     wssecurity_uh_allowed_access():
 *
 *       wsd_wssecurity_userdata record;
 *       if (authenticated)
 *         wsuh_sample_host_userdata_authenticated(&record, wssecurity_uh_get_user_level(user));
 *       else
 *         wsuh_sample_host_userdata_anonymous(&record);
 *       wsuh_sample_host_set_userdata(&record);
 *       allowed = wssecurity_uh_allowed_access(NULL, "tds:SystemReboot", NULL, NULL);
 *       wsuh_sample_host_set_userdata(NULL);
 *  wsd_digest
 *     Hands the persisted change to the function set with wsuh_sample_host_set_digest(),
 *     whose result it returns; without one it answers 0 (success).
 *  wsd_rtsp_read_config
 *     Runs the function set with wsuh_sample_host_set_rtsp_read_config(), if any, and
 *     returns 0. It runs while the library holds its URL-policy lock: the function may
 *     read the URL policy file, but must not call back into the library.
 *  zo_log_initialize
 *     Returns 0 and does nothing: the library's messages go through GLib's log handler,
 *     which the daemon installs as it likes.
 *
 @endverbatim
 *
 * Threads: every function may be called from any thread. The setters below take effect
 * for calls that start after they return.
 */
#ifndef WSUH_SAMPLE_HOST_H
#define WSUH_SAMPLE_HOST_H

#include <glib.h>
#include <wsd_host.h>

G_BEGIN_DECLS

/** The parameter store's path when neither the daemon nor the environment names one. */
#define WSUH_SAMPLE_HOST_PARAMETERS_FILE "/etc/wsd/parameters.conf"

/** Points wsd_prm_read_validate() at a key file.
 * @param path The key file (copied); NULL goes back to $WSUH_SAMPLE_HOST_PARAMETERS or
 *        #WSUH_SAMPLE_HOST_PARAMETERS_FILE. */
void wsuh_sample_host_set_parameters_file(const gchar *path);

/** Sets the calling thread's security record, which wsd_get_wssecurity_userdata()
 * answers on that thread until the thread sets another or NULL.
 * @param record The record, borrowed: it must stay valid while the thread may be asked for
 *        it; NULL for none. */
void wsuh_sample_host_set_userdata(const wsd_wssecurity_userdata *record);

/** Fills the security record of a caller whom the daemon has authenticated as a user (its
 * password passed wssecurity_uh_validate_password()): `levels` as given, `qualifier2` 1,
 * which the library requires of an authenticated caller, and every other field 0. The
 * access policy then decides by the user's level.
 * @param record The record to fill; every field is written. NULL does nothing.
 * @param levels The user's internal level bits, as wssecurity_uh_get_user_level() answers
 *        them (WSSECURITY_UH_LEVEL_ADMIN for an Administrator). */
void wsuh_sample_host_userdata_authenticated(wsd_wssecurity_userdata *record, gint levels);

/** Fills the security record of a caller without credentials, or whose credentials were
 * refused: `levels` WSSECURITY_UH_LEVEL_ANONYMOUS (1) and every other field 0. The caller
 * may run what the access policy gives anonymous callers.
 * @param record The record to fill; every field is written. NULL does nothing. */
void wsuh_sample_host_userdata_anonymous(wsd_wssecurity_userdata *record);

/** Told of every persisted user change, on the thread that persists it.
 * @param request The change; it lives only for the call.
 * @param user_data What wsuh_sample_host_set_digest() was given.
 * @return -1 makes the persist fail, any other value lets it go on. */
typedef gint (*wsuh_sample_host_digest_func)(const wsd_digest_request *request,
                                             gpointer user_data);
/** Sets the function wsd_digest() hands every persisted change to.
 * @param func The function, or NULL for none (wsd_digest() then answers 0).
 * @param user_data Handed to func. */
void wsuh_sample_host_set_digest(wsuh_sample_host_digest_func func, gpointer user_data);

/** Told that the URL policy file may have changed. It runs while the library holds its
 * URL-policy lock: it may read the file, but must not call back into the library.
 * @param user_data What wsuh_sample_host_set_rtsp_read_config() was given. */
typedef void (*wsuh_sample_host_rtsp_func)(gpointer user_data);
/** Sets the function wsd_rtsp_read_config() runs.
 * @param func The function, or NULL for none.
 * @param user_data Handed to func. */
void wsuh_sample_host_set_rtsp_read_config(wsuh_sample_host_rtsp_func func, gpointer user_data);

G_END_DECLS

#endif /* WSUH_SAMPLE_HOST_H */
