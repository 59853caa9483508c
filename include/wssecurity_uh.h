/* SPDX-License-Identifier: MIT */
/*
 * wssecurity_uh.h - WS-Security user handler for the ONVIF web-services daemon.
 *
 * Conventions that every declaration below relies on:
 *
 *  1. Threads. Every function may be called from any thread of the daemon, except
 *     wssecurity_uh_init() and wssecurity_uh_cleanup(), which the daemon calls while no
 *     other call into the library runs. wssecurity_uh_init() comes before anything else.
 *  2. Results. Operations that can fail return a wssecurity_uh_status (0 is success).
 *     Questions return plain values: level bits, counts, TRUE or FALSE. The account
 *     mapping returns 0 or -1. Nothing aborts on bad input and nothing throws.
 *  3. Memory. Every text and record is allocated with the GLib allocator. A text or
 *     array handed out belongs to the caller, who frees it with g_free(). A user request
 *     table handed to a user change belongs to that change from the call on; every other
 *     table is only borrowed.
 *  4. Levels. Callers speak ONVIF level numbers (WSSECURITY_UH_ONVIF_LEVEL_*); the users
 *     table, the users file and the access policy speak internal level bits
 *     (WSSECURITY_UH_LEVEL_*), which combine into level masks.
 *  5. Callbacks. The names and records a visitor or password check receives are borrowed
 *     from the users table for the duration of the call; copy what must outlive it.
 *  6. NULL. A NULL name or record where one is expected is answered like an unknown one;
 *     destructors accept NULL.
 *
 * The library calls functions that the daemon provides; see wsd_host.h.
 */
#ifndef WSSECURITY_UH_H
#define WSSECURITY_UH_H

#include <glib.h>

#if defined(WSSECURITY_UH_BUILDING)
#define WSSECURITY_UH_API __attribute__((visibility("default")))
#else
#define WSSECURITY_UH_API
#endif

G_BEGIN_DECLS

/* One web-service user. Both texts belong to the record. */
typedef struct {
  gchar *username;
  gchar *password; /* clear text, may be NULL */
  gint32 level;    /* ONVIF level number when handed in, internal level bits once stored */
} wssecurity_uh_user_info;

typedef enum {
  WSSECURITY_UH_OK = 0,
  WSSECURITY_UH_ERROR = 1,
  WSSECURITY_UH_ERROR_MISSING_ARGUMENT = 2,
  WSSECURITY_UH_ERROR_INVALID_ARGUMENT = 3,
  WSSECURITY_UH_ERROR_USER_NOT_FOUND = 4,
  WSSECURITY_UH_ERROR_USERNAME_CLASH = 5,
  WSSECURITY_UH_ERROR_USERNAME_TOO_LONG = 6,
  WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG = 7,
  WSSECURITY_UH_ERROR_PASSWORD_MISSING = 8,
  WSSECURITY_UH_ERROR_TOO_MANY_USERS = 9,
  WSSECURITY_UH_ERROR_WRITE_FAILED = 11,
  WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED = 12,
  WSSECURITY_UH_ERROR_NO_SPACE = 13,
  WSSECURITY_UH_ERROR_INVALID_POLICY = 14,
  WSSECURITY_UH_ERROR_POLICY_NOT_FOUND = 15
} wssecurity_uh_status;

typedef enum {
  WSSECURITY_UH_CHANGE_CREATE = 0,
  WSSECURITY_UH_CHANGE_DELETE = 1,
  WSSECURITY_UH_CHANGE_SET = 2
} wssecurity_uh_change;

/* Internal level bits. */
#define WSSECURITY_UH_LEVEL_ADMIN 8
#define WSSECURITY_UH_LEVEL_OPERATOR 4
#define WSSECURITY_UH_LEVEL_VIEWER 2
#define WSSECURITY_UH_LEVEL_ANONYMOUS 1

/* ONVIF level numbers. */
#define WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR 0
#define WSSECURITY_UH_ONVIF_LEVEL_OPERATOR 1
#define WSSECURITY_UH_ONVIF_LEVEL_USER 2
#define WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS 3
#define WSSECURITY_UH_ONVIF_LEVEL_UNSET 5

/* Walk over the users: count is set before the first callback; visited and any fields a
 * caller adds behind count are the caller's own. */
typedef struct wssecurity_uh_user_visitor wssecurity_uh_user_visitor;
struct wssecurity_uh_user_visitor {
  void (*callback)(const gchar *username, wssecurity_uh_user_info *user,
                   wssecurity_uh_user_visitor *visitor);
  guint32 visited;
  guint32 count;
};

/* Password test run on a stored password; its result is handed back unchanged. */
typedef struct {
  gint (*check)(gpointer data, const gchar *stored_password);
  gpointer data;
} wssecurity_uh_password_check;

/* Records and levels. The new record has no texts and level WSSECURITY_UH_ONVIF_LEVEL_UNSET;
 * free it with wssecurity_uh_free_user_info(). */
WSSECURITY_UH_API wssecurity_uh_user_info *wssecurity_uh_allocate_user_info(void);
WSSECURITY_UH_API void wssecurity_uh_free_user_info(wssecurity_uh_user_info *user);
WSSECURITY_UH_API gint wssecurity_uh_convert_user_level_from_internal(gint level);
/* On success rewrites user->level from the ONVIF level number to the internal level bit.
 * The name "*", which stands for everyone in the URL policy, is refused like an empty one
 * (WSSECURITY_UH_ERROR_INVALID_ARGUMENT); create and set make the same checks. */
WSSECURITY_UH_API gint wssecurity_uh_validate_user(wssecurity_uh_user_info *user);

/* Lifecycle and user queries. */
WSSECURITY_UH_API void wssecurity_uh_init(void);
WSSECURITY_UH_API void wssecurity_uh_cleanup(void);
WSSECURITY_UH_API gint wssecurity_uh_get_user_level(const gchar *username);
WSSECURITY_UH_API guint wssecurity_uh_get_users_size(void);
WSSECURITY_UH_API void wssecurity_uh_get_users(wssecurity_uh_user_visitor *visitor);
/* 0 without calling check->check for an unknown user, and for a stored user who cannot log
 * in: an empty password, or a name that is not valid UTF-8 (the users file can hold both;
 * the load warns, and the record stays to be seen, changed or deleted). */
WSSECURITY_UH_API gint wssecurity_uh_validate_password(wssecurity_uh_password_check *check,
                                                       const gchar *username);
WSSECURITY_UH_API gboolean wssecurity_uh_root_pwd_set(void);

/* User changes. Each consumes the request table (values: wssecurity_uh_user_info records
 * with ONVIF level numbers; the table must not free its keys or values itself). */
WSSECURITY_UH_API gint wssecurity_uh_create_users(GHashTable *request);
WSSECURITY_UH_API gint wssecurity_uh_delete_users(GHashTable *request);
WSSECURITY_UH_API gint wssecurity_uh_set_users(GHashTable *request);

/* Account mapping. On success *levels is a new array of 5 entries (the caller frees it
 * with g_free()) of which the first *count hold level bits. */
WSSECURITY_UH_API gint wssecurity_uh_map_tarel_user_to_onvif_group(const gchar *account,
                                                                   gint32 **levels,
                                                                   gint32 *count);
WSSECURITY_UH_API gint wssecurity_uh_map_tarel_group_to_onvif_group(const gchar *group,
                                                                    gint32 **levels,
                                                                    gint32 *count);

/* Authorization. The four arguments of wssecurity_uh_allowed_access() go to the daemon's
 * wsd_get_wssecurity_userdata() unchanged; the second is the operation key. */
WSSECURITY_UH_API guint64 wssecurity_uh_get_operation_level(const gchar *operation);
WSSECURITY_UH_API gboolean wssecurity_uh_allowed_access(gpointer request, const gchar *operation,
                                                        gpointer arg3, gpointer arg4);

/* Policy transfer: the current policy file as base64 text. *policy_base64 is the caller's. */
WSSECURITY_UH_API gint wssecurity_uh_get_access_policy(gchar **policy_base64);
WSSECURITY_UH_API gint wssecurity_uh_set_access_policy(const gchar *policy_base64);

/* URL policy. */
WSSECURITY_UH_API void wssecurity_uh_init_url_policy(void);

/* Distribution service client: the table is only read. TRUE when the service replied.
 * One exchange (connecting to the system bus on a connection of its own, building the
 * proxy, the call) ends within 60000 ms in all; past that it fails as for an absent
 * service: FALSE and one syslog report at LOG_EMERG naming the step. The user changes hold
 * the users lock across it, so a bus that stops answering holds up the other users-lock
 * callers (the authorization check among them) for at most that long. */
WSSECURITY_UH_API gboolean user_dist_proxy_add_users(GHashTable *users);
WSSECURITY_UH_API gboolean user_dist_proxy_mod_users(GHashTable *users);
WSSECURITY_UH_API gboolean user_dist_proxy_remove_users(GHashTable *users);

/* File interface: the change is a wssecurity_uh_change, the table is only read and its
 * records hold internal level bits. */
WSSECURITY_UH_API void file_interface_init(void);
WSSECURITY_UH_API gint file_interface_send_users_to_files(gint change, GHashTable *users);
WSSECURITY_UH_API gint file_interface_write_users_to_files(gint change, GHashTable *users);
WSSECURITY_UH_API gint wssecurity_uh_write_users_to_files(gint change, GHashTable *users);

G_END_DECLS

#endif /* WSSECURITY_UH_H */
