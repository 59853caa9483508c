/* SPDX-License-Identifier: MIT */
/**
 * @mainpage The WS-Security user handler
 *
 * The shared library that the ONVIF web-services daemon of a network video device loads
 * to keep its web-service users, to decide from the access policy whether a caller may
 * run an operation, to publish the URL policy, and to hand every user change to the
 * device's user distribution service. Its API is wssecurity_uh.h; the functions it calls
 * in the daemon are wsd_host.h; wsuh_sample_host.h provides them for a daemon that has
 * none yet.
 *
 * Conventions that every declaration relies on:
 *
 *  1. Threads. Every function may be called from any thread of the daemon, except
 *     wssecurity_uh_init() and wssecurity_uh_cleanup(), which the daemon calls while no
 *     other call into the library runs. wssecurity_uh_init() comes before anything else.
 *  2. Results. Operations that can fail return a #wssecurity_uh_status (0 is success).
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
 * Link it with `pkg-config --cflags --libs wssecurity-uh` or the CMake package
 * (`find_package(wssecurity-uh)`), whose targets the development package's README names.
 *
 * The reference comes by family, as the manual pages of section 3 do (each function's
 * page, `man 3 wssecurity_uh_init`, is its family's): @ref wssecurity_uh_lifecycle,
 * @ref wssecurity_uh_records, @ref wssecurity_uh_users, @ref wssecurity_uh_user_changes,
 * @ref wssecurity_uh_account_mapping, @ref wssecurity_uh_authorization,
 * @ref wssecurity_uh_policy_transfer, @ref wssecurity_uh_url_policy,
 * @ref wssecurity_uh_distribution, @ref wssecurity_uh_file_interface,
 * @ref wssecurity_uh_constants and @ref wssecurity_uh_versions; the host functions are
 * wsd_host.h's, the sample host's wsuh_sample_host.h's.
 */
/**
 * @file wssecurity_uh.h
 * @brief The library's C API: users, authorization, policy transfer, URL policy and the
 * distribution of user changes. The conventions on the main page hold for every
 * declaration.
 */
#ifndef WSSECURITY_UH_H
#define WSSECURITY_UH_H

#include <glib.h>
#include <wssecurity_uh_version.h>

/** @def WSSECURITY_UH_API
 * Marks the library's exported functions: default visibility while the library itself is
 * built, nothing for its callers. */
#if defined(WSSECURITY_UH_BUILDING)
#define WSSECURITY_UH_API __attribute__((visibility("default")))
#else
#define WSSECURITY_UH_API
#endif

G_BEGIN_DECLS

/** One web-service user. Both texts belong to the record. */
typedef struct {
  gchar *username; /**< The user's name: 1 to 64 bytes. */
  gchar *password; /**< The password in clear text (1 to 64 bytes), or NULL. */
  gint32 level;    /**< An ONVIF level number when handed in, internal level bits once stored. */
} wssecurity_uh_user_info;

/** @defgroup wssecurity_uh_constants Result codes, change codes and levels
 * The values of the library's result codes, user change kinds, internal level bits and
 * ONVIF level numbers. They are ABI: a caller compiled against one version compares them
 * with what another returns.
 * @{ */

/** The result of an operation that can fail (convention 2). */
typedef enum {
  WSSECURITY_UH_OK = 0,                       /**< Success. */
  WSSECURITY_UH_ERROR = 1,                    /**< Failure of another kind: the distribution service did not take the change, the policy could not be read, an unknown change code. */
  WSSECURITY_UH_ERROR_MISSING_ARGUMENT = 2,   /**< A request table, record or text was NULL or empty. */
  WSSECURITY_UH_ERROR_INVALID_ARGUMENT = 3,   /**< A name or level that no user may have: empty, "*", not UTF-8, an unknown level number. */
  WSSECURITY_UH_ERROR_USER_NOT_FOUND = 4,     /**< A change or deletion named a user the device does not have. */
  WSSECURITY_UH_ERROR_USERNAME_CLASH = 5,     /**< A creation named a user the device has already. */
  WSSECURITY_UH_ERROR_USERNAME_TOO_LONG = 6,  /**< A name longer than 64 bytes. */
  WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG = 7,  /**< A password longer than 64 bytes. */
  WSSECURITY_UH_ERROR_PASSWORD_MISSING = 8,   /**< A creation without a password, or with an empty one. */
  WSSECURITY_UH_ERROR_TOO_MANY_USERS = 9,     /**< The creation would take the device past 20 users. */
  WSSECURITY_UH_ERROR_WRITE_FAILED = 11,      /**< A file could not be written; the old one stays whole. */
  WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED = 12, /**< Anonymous is the level of callers without credentials, never of a user. */
  WSSECURITY_UH_ERROR_NO_SPACE = 13,          /**< The file system is full; the old file stays whole. */
  WSSECURITY_UH_ERROR_INVALID_POLICY = 14,    /**< An uploaded policy is not base64 of a valid policy file. */
  WSSECURITY_UH_ERROR_POLICY_NOT_FOUND = 15   /**< The policy file in force is missing or unreadable. */
} wssecurity_uh_status;

/** The kind of a user change, as the file interface takes it. */
typedef enum {
  WSSECURITY_UH_CHANGE_CREATE = 0, /**< The users of the table are new. */
  WSSECURITY_UH_CHANGE_DELETE = 1, /**< The users of the table go. */
  WSSECURITY_UH_CHANGE_SET = 2     /**< The users of the table get new passwords or levels. */
} wssecurity_uh_change;

/** @name Internal level bits
 * The levels of the users table, the users file and the access policy; they combine into
 * level masks. */
/** @{ */
#define WSSECURITY_UH_LEVEL_ADMIN 8     /**< Administrator. */
#define WSSECURITY_UH_LEVEL_OPERATOR 4  /**< Operator. */
#define WSSECURITY_UH_LEVEL_VIEWER 2    /**< User. */
#define WSSECURITY_UH_LEVEL_ANONYMOUS 1 /**< A caller without credentials. */
/**@}*/

/** @name ONVIF level numbers
 * The levels callers speak, as ONVIF's UserLevel enumeration numbers them. */
/**@{*/
#define WSSECURITY_UH_ONVIF_LEVEL_ADMINISTRATOR 0 /**< Administrator. */
#define WSSECURITY_UH_ONVIF_LEVEL_OPERATOR 1      /**< Operator. */
#define WSSECURITY_UH_ONVIF_LEVEL_USER 2          /**< User. */
#define WSSECURITY_UH_ONVIF_LEVEL_ANONYMOUS 3     /**< Anonymous: never the level of a user. */
#define WSSECURITY_UH_ONVIF_LEVEL_UNSET 5         /**< No level: a new record, or no level bit set. */
/**@}*/
/** @} */

/** A walk over the users (wssecurity_uh_get_users()). A caller may embed it first in a
 * record of its own and add fields behind it. */
typedef struct wssecurity_uh_user_visitor wssecurity_uh_user_visitor;
/** A walk over the users: the callback and the count, and a counter of the caller's. */
struct wssecurity_uh_user_visitor {
  /** Called once per user, with its name and record (borrowed, convention 5). */
  void (*callback)(const gchar *username, wssecurity_uh_user_info *user,
                   wssecurity_uh_user_visitor *visitor);
  guint32 visited; /**< The caller's own: the library never touches it. */
  guint32 count;   /**< The number of users, set before the first callback. */
};

/** A password test run on a stored password (wssecurity_uh_validate_password()). */
typedef struct {
  /** Tests the stored password (borrowed, convention 5); its result is handed back
   * unchanged. */
  gint (*check)(gpointer data, const gchar *stored_password);
  gpointer data; /**< Handed to check as its first argument. */
} wssecurity_uh_password_check;

/** @defgroup wssecurity_uh_records User records and levels
 * A user record's life, its checks, and the two kinds of level (convention 4).
 * @{ */
/** A new, empty user record.
 * @return A record without texts and with level #WSSECURITY_UH_ONVIF_LEVEL_UNSET; free it
 *         with wssecurity_uh_free_user_info(). */
WSSECURITY_UH_API wssecurity_uh_user_info *wssecurity_uh_allocate_user_info(void);
/** Frees a user record and its texts; the password is wiped first.
 * @param user The record, or NULL. */
WSSECURITY_UH_API void wssecurity_uh_free_user_info(wssecurity_uh_user_info *user);
/** The ONVIF level number of internal level bits.
 * @param level Internal level bits (WSSECURITY_UH_LEVEL_*).
 * @return The number of the highest level set, or #WSSECURITY_UH_ONVIF_LEVEL_UNSET when
 *         none is. */
WSSECURITY_UH_API gint wssecurity_uh_convert_user_level_from_internal(gint level);
/** Checks a user record as a user change would, and on success rewrites user->level from
 * the ONVIF level number to the internal level bit. The name "*", which stands for
 * everyone in the URL policy, is refused like an empty one; create and set make the same
 * checks.
 * @param user The record to check; its level is an ONVIF level number.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status that refuses it. */
WSSECURITY_UH_API gint wssecurity_uh_validate_user(wssecurity_uh_user_info *user);
/**@}*/

/** @defgroup wssecurity_uh_lifecycle Start, reload and stop the library
 * The daemon calls wssecurity_uh_init() before anything else (again to reload) and
 * wssecurity_uh_cleanup() at the end, both while no other call into the library runs.
 * @{ */
/** Starts the library, or reloads it: reads the users file and the access policy (the
 * current one, completed from the device's default policy, which is written as the current
 * one when there is none). Called before anything else, while no other call runs. */
WSSECURITY_UH_API void wssecurity_uh_init(void);
/** Frees everything the library holds (passwords wiped). Called at the end, while no other
 * call runs; wssecurity_uh_init() may start it again. */
WSSECURITY_UH_API void wssecurity_uh_cleanup(void);
/** @} */

/** @defgroup wssecurity_uh_users The users and the root password
 * What the device's users are, and the password check of a request's credentials.
 * @{ */
/** A stored user's level.
 * @param username The user's name.
 * @return The user's internal level bits, 0 for an unknown user. */
WSSECURITY_UH_API gint wssecurity_uh_get_user_level(const gchar *username);
/** The number of users.
 * @return How many users the device has (at most 20). */
WSSECURITY_UH_API guint wssecurity_uh_get_users_size(void);
/** Walks over the users under the users lock: sets visitor->count, then calls
 * visitor->callback once per user. The callback must not call back into the library's
 * user functions.
 * @param visitor The walk; NULL does nothing, a NULL callback only sets count. */
WSSECURITY_UH_API void wssecurity_uh_get_users(wssecurity_uh_user_visitor *visitor);
/** Runs a password test on a stored user's password.
 * @param check The test; its result is returned unchanged.
 * @param username The user's name.
 * @return The test's result; 0 without calling it for an unknown user, and for a stored
 *         user who cannot log in: an empty password, or a name that is not valid UTF-8 (the
 *         users file can hold both; the load warns, and the record stays to be seen,
 *         changed or deleted). */
WSSECURITY_UH_API gint wssecurity_uh_validate_password(wssecurity_uh_password_check *check,
                                                       const gchar *username);
/** Whether the device's root password is set, from the host's parameter
 * root.System.RootPwdSet (wsd_prm_read_validate()).
 * @return TRUE when it is "Yes" or "yes". With no users and no root password, access
 *         control is off. */
WSSECURITY_UH_API gboolean wssecurity_uh_root_pwd_set(void);
/**@}*/

/** @defgroup wssecurity_uh_user_changes Create, delete and change users
 * Each checks the whole request, hands it to the user distribution service (holding the
 * users lock across that exchange), then applies it and writes the users file. Each
 * consumes the request table: its values are #wssecurity_uh_user_info records with ONVIF
 * level numbers, and the table must not free its keys or values itself. */
/**@{*/
/** Creates users.
 * @param request The users to create, by name.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status that refused the whole request. */
WSSECURITY_UH_API gint wssecurity_uh_create_users(GHashTable *request);
/** Deletes users.
 * @param request The users to delete, by name.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status that refused the whole request. */
WSSECURITY_UH_API gint wssecurity_uh_delete_users(GHashTable *request);
/** Changes users' passwords and levels.
 * @param request The users to change, by name.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status that refused the whole request. */
WSSECURITY_UH_API gint wssecurity_uh_set_users(GHashTable *request);
/**@}*/

/** @defgroup wssecurity_uh_account_mapping Levels of system accounts and groups
 * The level bits of a system account or group, from the system's account database. */
/**@{*/
/** The levels of a system account, by the groups it belongs to.
 * @param account The account's name.
 * @param levels On success a new array of 5 entries (the caller frees it with g_free()).
 * @param count On success the number of entries of *levels that hold level bits.
 * @return 0 on success, -1 for an unknown account or a NULL argument. */
WSSECURITY_UH_API gint wssecurity_uh_map_tarel_user_to_onvif_group(const gchar *account,
                                                                   gint32 **levels,
                                                                   gint32 *count);
/** The levels of a system group.
 * @param group The group's name.
 * @param levels On success a new array of 5 entries (the caller frees it with g_free()).
 * @param count On success the number of entries of *levels that hold level bits.
 * @return 0 on success, -1 for an unknown group or a NULL argument. */
WSSECURITY_UH_API gint wssecurity_uh_map_tarel_group_to_onvif_group(const gchar *group,
                                                                    gint32 **levels,
                                                                    gint32 *count);
/**@}*/

/** @defgroup wssecurity_uh_authorization May the caller run the operation?
 * The access policy's answer for the request being served.
 * @{ */
/** The level mask the access policy gives an operation.
 * @param operation The operation key, such as "trt:GetStreamUri".
 * @return The rule's level mask; #WSSECURITY_UH_LEVEL_ANONYMOUS while access control is
 *         off; 0 (with a warning) for an operation the policy does not name. */
WSSECURITY_UH_API guint64 wssecurity_uh_get_operation_level(const gchar *operation);
/** Whether the caller of the request being served may run an operation. The caller's
 * security record comes from the daemon's wsd_get_wssecurity_userdata(), which gets the
 * four arguments unchanged.
 * @param request The daemon's request, handed on.
 * @param operation The operation key, such as "trt:GetStreamUri".
 * @param arg3 Handed on.
 * @param arg4 Handed on.
 * @return TRUE when the policy's rule admits the caller's levels, or while access control
 *         is off; FALSE for no record, an unauthenticated caller who is not anonymous, or
 *         an operation the policy does not name. */
WSSECURITY_UH_API gboolean wssecurity_uh_allowed_access(gpointer request, const gchar *operation,
                                                        gpointer arg3, gpointer arg4);
/**@}*/

/** @defgroup wssecurity_uh_policy_transfer Download and upload the access policy
 * The current policy file as base64 text, for the daemon's policy upload and download. */
/**@{*/
/** The policy file in force.
 * @param policy_base64 On success a new text (the caller's, g_free()): the file in base64.
 * @return #WSSECURITY_UH_OK, #WSSECURITY_UH_ERROR_MISSING_ARGUMENT,
 *         #WSSECURITY_UH_ERROR_POLICY_NOT_FOUND, or #WSSECURITY_UH_ERROR when the file cannot
 *         be read or holds more than a megabyte (more than any policy). */
WSSECURITY_UH_API gint wssecurity_uh_get_access_policy(gchar **policy_base64);
/** Uploads a policy: operations it names get its rules, the others keep theirs; the new
 * policy file is written whole and the URL policy regenerated.
 * @param policy_base64 The policy file in base64.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status that refused it (the policy in
 *         force is unchanged then). */
WSSECURITY_UH_API gint wssecurity_uh_set_access_policy(const gchar *policy_base64);
/**@}*/

/** @defgroup wssecurity_uh_url_policy Regenerate the URL policy
 * Who may fetch the snapshot and stream URIs, for the host's URL handlers.
 * @{ */
/** Regenerates the URL policy file, which lists the users who may fetch the snapshot and
 * stream URIs ("*" for everyone), then tells the host (wsd_rtsp_read_config()). */
WSSECURITY_UH_API void wssecurity_uh_init_url_policy(void);
/**@}*/

/** @defgroup wssecurity_uh_distribution Hand user changes to the distribution service
 * The table is only read. One exchange (connecting to the system bus on a connection of
 * its own, building the proxy, the call) ends within 60000 ms in all; past that it fails
 * as for an absent service: FALSE and one syslog report at LOG_EMERG naming the step. The
 * user changes hold the users lock across it, so a bus that stops answering holds up the
 * other users-lock callers (the authorization check among them) for at most that long. */
/**@{*/
/** Hands new users to the distribution service.
 * @param users #wssecurity_uh_user_info records by name.
 * @return TRUE when the service replied. */
WSSECURITY_UH_API gboolean user_dist_proxy_add_users(GHashTable *users);
/** Hands changed users to the distribution service.
 * @param users #wssecurity_uh_user_info records by name.
 * @return TRUE when the service replied. */
WSSECURITY_UH_API gboolean user_dist_proxy_mod_users(GHashTable *users);
/** Hands removed users to the distribution service.
 * @param users #wssecurity_uh_user_info records by name.
 * @return TRUE when the service replied. */
WSSECURITY_UH_API gboolean user_dist_proxy_remove_users(GHashTable *users);
/**@}*/

/** @defgroup wssecurity_uh_file_interface Apply and persist user changes
 * The change is a #wssecurity_uh_change; the table is only read and its records hold
 * internal level bits. */
/**@{*/
/** Kept for the daemon's start-up sequence; does nothing. */
WSSECURITY_UH_API void file_interface_init(void);
/** Distributes a change, then applies it to the users table; the users file is not
 * written.
 * @param change A #wssecurity_uh_change.
 * @param users The records of the change, by name.
 * @return #WSSECURITY_UH_OK, or #WSSECURITY_UH_ERROR for an unknown change or a change the
 *         service did not take. */
WSSECURITY_UH_API gint file_interface_send_users_to_files(gint change, GHashTable *users);
/** Persists a change the users table holds already: tells the host (wsd_digest()) and
 * rewrites the users file.
 * @param change A #wssecurity_uh_change.
 * @param users The records of the change, by name.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status of the failure. */
WSSECURITY_UH_API gint file_interface_write_users_to_files(gint change, GHashTable *users);
/** Applies a change to the users table and persists it, without distributing it.
 * @param change A #wssecurity_uh_change.
 * @param users The records of the change, by name.
 * @return #WSSECURITY_UH_OK, or the #wssecurity_uh_status of the failure. */
WSSECURITY_UH_API gint wssecurity_uh_write_users_to_files(gint change, GHashTable *users);
/**@}*/

/** @defgroup wssecurity_uh_versions The headers' version and the running library's
 * #WSSECURITY_UH_MAJOR_VERSION, #WSSECURITY_UH_MINOR_VERSION, #WSSECURITY_UH_MICRO_VERSION
 * and WSSECURITY_UH_CHECK_VERSION() (wssecurity_uh_version.h, which this header includes)
 * tell the version a program is compiled against, wssecurity_uh_version() the version of
 * the library it runs on: the same major version, the same minor or a later one. A program
 * that needs functions of a later minor version fails to load against an earlier library
 * (each version's functions carry its symbol version), so the run-time answer is for the
 * daemon's log and for fixes a program must know of.
 * @{ */
/** The version of the running library (since 1.2).
 * @return The version as the text MAJOR.MINOR.MICRO, such as 1.2.0: static, never freed. */
WSSECURITY_UH_API const gchar *wssecurity_uh_version(void);
/** @} */

G_END_DECLS

#endif /* WSSECURITY_UH_H */
