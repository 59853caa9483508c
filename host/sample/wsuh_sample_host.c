/* SPDX-License-Identifier: MIT */
/* The sample host functions; wsuh_sample_host.h says what each does. */
#include <wsuh_sample_host.h>

#include <stdarg.h>
#include <string.h>

/* Answers the library's calls into its host from three sources: a key file opened afresh for each
   parameter, hook functions the daemon registers, and a record pointer kept per thread. The
   setters store the path and the hooks under one mutex; the host functions copy what they need
   under it and do their work after unlocking. The security record takes no lock, since each thread
   sees only the pointer it set itself. */
#define WSUH_SAMPLE_API __attribute__((visibility("default")))

/* Statically allocated, so it needs no g_mutex_init(). It also keeps each hook and its data a
   matching pair for readers. */
static GMutex state_lock;
static gchar *parameters_path;
static wsuh_sample_host_digest_func digest_func;
static gpointer digest_data;
static wsuh_sample_host_rtsp_func rtsp_func;
static gpointer rtsp_data;
/* No destroy function: the records are borrowed, so neither replacing one nor the end of a thread
   frees it. */
static GPrivate thread_userdata = G_PRIVATE_INIT(NULL);

/* ---- Parameter store ---- */

WSUH_SAMPLE_API void wsuh_sample_host_set_parameters_file(const gchar *path) {
  g_mutex_lock(&state_lock);
  g_free(parameters_path);
  /* g_strdup(NULL) gives NULL, which is what brings the fallback paths back. */
  parameters_path = g_strdup(path);
  g_mutex_unlock(&state_lock);
}

static gchar *current_parameters_path(void) {
  g_mutex_lock(&state_lock);
  /* Copied while locked, because a setter on another thread may free the stored string as soon as
     the lock is released. */
  gchar *path = g_strdup(parameters_path);
  g_mutex_unlock(&state_lock);
  if (path != NULL) return path;
  const gchar *named = g_getenv("WSUH_SAMPLE_HOST_PARAMETERS");
  /* A variable that is set but empty counts as unset. */
  return g_strdup(named != NULL && *named != '\0' ? named : WSUH_SAMPLE_HOST_PARAMETERS_FILE);
}

/* "root.System.RootPwdSet" is the key RootPwdSet of the group [root.System]. */
static gchar *read_parameter(const gchar *name) {
  const gchar *dot = strrchr(name, '.');
  /* Refuses a name that would leave the group or the key empty: "RootPwdSet", ".RootPwdSet" and
     "root." all give NULL. */
  if (dot == NULL || dot == name || dot[1] == '\0') return NULL;
  gchar *group = g_strndup(name, (gsize)(dot - name));
  gchar *path = current_parameters_path();
  GKeyFile *store = g_key_file_new();
  gchar *value = NULL;
  /* Load and lookup errors are dropped, so a missing file and a missing key both leave value NULL. */
  if (g_key_file_load_from_file(store, path, G_KEY_FILE_NONE, NULL))
    value = g_key_file_get_string(store, group, dot + 1, NULL);
  g_key_file_unref(store);
  g_free(path);
  g_free(group);
  return value;
}

WSUH_SAMPLE_API gchar *wsd_prm_read_validate(const gchar *name, ...) {
  if (name == NULL) return NULL;
  gchar *value = read_parameter(name);
  if (value == NULL) return NULL;
  va_list accepted;
  va_start(accepted, name);
  const gchar *candidate = va_arg(accepted, const gchar *);
  gboolean valid = candidate == NULL; /* no list: any value */
  /* The comparison is case-sensitive. After a match the loop step still fetches one more argument;
     that stays within the list, as the matched one was not the closing NULL. With "no" against
     "Yes", "yes", "No", "no", NULL, the fourth matches and the NULL is read last. */
  for (; candidate != NULL && !valid; candidate = va_arg(accepted, const gchar *))
    valid = strcmp(value, candidate) == 0;
  va_end(accepted);
  if (valid) return value;
  g_free(value);
  return NULL;
}

/* ---- The request's security record ---- */

WSUH_SAMPLE_API void wsuh_sample_host_set_userdata(const wsd_wssecurity_userdata *record) {
  /* The cast drops const only to fit GLib's signature; the getter hands the pointer out as const
     again. */
  g_private_set(&thread_userdata, (gpointer)record);
}

/* What the library compares a record with: every rule it makes holds qualifier2 1 and
 * every other qualifier 0. The whole record is written, so that nothing the daemon's stack
 * held before can turn into a mismatch. */
WSUH_SAMPLE_API void wsuh_sample_host_userdata_authenticated(wsd_wssecurity_userdata *record,
                                                             gint levels) {
  if (record == NULL) return;
  *record = (wsd_wssecurity_userdata){.levels = (guint32)levels, .qualifier2 = 1};
}

/* The anonymous bit alone: the library admits it wherever the rule's mask holds that bit. */
WSUH_SAMPLE_API void wsuh_sample_host_userdata_anonymous(wsd_wssecurity_userdata *record) {
  if (record == NULL) return;
  *record = (wsd_wssecurity_userdata){.levels = 1};
}

WSUH_SAMPLE_API const wsd_wssecurity_userdata *wsd_get_wssecurity_userdata(gpointer request,
                                                                           const gchar *operation,
                                                                           gpointer arg3,
                                                                           gpointer arg4) {
  (void)request;
  (void)operation;
  (void)arg3;
  (void)arg4;
  /* NULL on a thread that has set no record, even if another thread has. */
  return g_private_get(&thread_userdata);
}

/* ---- Hooks ---- */

WSUH_SAMPLE_API void wsuh_sample_host_set_digest(wsuh_sample_host_digest_func func,
                                                 gpointer user_data) {
  g_mutex_lock(&state_lock);
  digest_func = func;
  digest_data = user_data;
  g_mutex_unlock(&state_lock);
}

WSUH_SAMPLE_API gint wsd_digest(wsd_digest_request *request) {
  g_mutex_lock(&state_lock);
  wsuh_sample_host_digest_func func = digest_func;
  gpointer data = digest_data;
  /* Unlocked before the hook runs: GMutex is not recursive, so a hook calling one of the setters
     here would otherwise deadlock. */
  g_mutex_unlock(&state_lock);
  return func != NULL ? func(request, data) : 0;
}

WSUH_SAMPLE_API void wsuh_sample_host_set_rtsp_read_config(wsuh_sample_host_rtsp_func func,
                                                           gpointer user_data) {
  g_mutex_lock(&state_lock);
  rtsp_func = func;
  rtsp_data = user_data;
  g_mutex_unlock(&state_lock);
}

WSUH_SAMPLE_API gint wsd_rtsp_read_config(void) {
  g_mutex_lock(&state_lock);
  wsuh_sample_host_rtsp_func func = rtsp_func;
  gpointer data = rtsp_data;
  g_mutex_unlock(&state_lock);
  /* Works on the copied pair, so a hook replaced meanwhile may still run this once. */
  if (func != NULL) func(data);
  return 0;
}

/* ---- Logging ---- */

WSUH_SAMPLE_API gint zo_log_initialize(void) { return 0; }
