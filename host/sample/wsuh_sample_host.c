/* The sample host functions; wsuh_sample_host.h says what each does. */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include <wsuh_sample_host.h>

#include <stdarg.h>
#include <string.h>

#define WSUH_SAMPLE_API __attribute__((visibility("default")))

static GMutex state_lock;
static gchar *parameters_path;
static wsuh_sample_host_digest_func digest_func;
static gpointer digest_data;
static wsuh_sample_host_rtsp_func rtsp_func;
static gpointer rtsp_data;
static GPrivate thread_userdata = G_PRIVATE_INIT(NULL);

/* ---- Key-file encoding ---- */

static gboolean is_escaped(guchar byte) {
  return byte == ':' || byte == '\r' || byte == '\n' || byte == '%' || byte == '#';
}

static int hex_digit(guchar c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* Passwords pass through here: what goes back to the allocator unused is wiped first. */
static gchar *discard(gchar *buffer, gsize size) {
  explicit_bzero(buffer, size);
  g_free(buffer);
  return NULL;
}

WSUH_SAMPLE_API gchar *keyfile_encode(const gchar *text) {
  static const char hex[] = "0123456789ABCDEF";
  if (text == NULL) return NULL;
  gsize length = 0;
  gsize escaped = 0;
  for (const guchar *c = (const guchar *)text; *c != '\0'; ++c, ++length)
    if (is_escaped(*c)) ++escaped;
  if (escaped > (G_MAXSIZE - 1 - length) / 2) return NULL;
  gchar *encoded = g_malloc(length + 2 * escaped + 1);
  gchar *out = encoded;
  for (const guchar *c = (const guchar *)text; *c != '\0'; ++c) {
    if (!is_escaped(*c)) {
      *out++ = (gchar)*c;
      continue;
    }
    *out++ = '%';
    *out++ = hex[*c >> 4];
    *out++ = hex[*c & 0x0F];
  }
  *out = '\0';
  return encoded;
}

WSUH_SAMPLE_API gchar *keyfile_decode(const gchar *text) {
  if (text == NULL) return NULL;
  const gsize size = strlen(text) + 1; /* decoding never lengthens a text */
  gchar *decoded = g_malloc(size);
  gchar *out = decoded;
  for (const guchar *c = (const guchar *)text; *c != '\0'; ++c) {
    /* keyfile_encode never writes these raw. */
    if (*c == ':' || *c == '\r' || *c == '\n') return discard(decoded, size);
    if (*c != '%') {
      *out++ = (gchar)*c;
      continue;
    }
    const int high = hex_digit(c[1]);
    const int low = high < 0 ? -1 : hex_digit(c[2]);
    /* A NUL byte would cut the decoded text short. */
    if (low < 0 || (high == 0 && low == 0)) return discard(decoded, size);
    *out++ = (gchar)(high * 16 + low);
    c += 2;
  }
  *out = '\0';
  return decoded;
}

/* ---- Numbers ---- */

WSUH_SAMPLE_API guint string_to_guint(const gchar *text, gint *failed) {
  gint ignored = 0;
  if (failed == NULL) failed = &ignored;
  *failed = 1;
  if (text == NULL || *text == '\0') return 0;
  guint64 value = 0;
  for (const gchar *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (guint64)(*c - '0');
    if (value > G_MAXUINT32) return 0;
  }
  *failed = 0;
  return (guint)value;
}

/* ---- Parameter store ---- */

WSUH_SAMPLE_API void wsuh_sample_host_set_parameters_file(const gchar *path) {
  g_mutex_lock(&state_lock);
  g_free(parameters_path);
  parameters_path = g_strdup(path);
  g_mutex_unlock(&state_lock);
}

static gchar *current_parameters_path(void) {
  g_mutex_lock(&state_lock);
  gchar *path = g_strdup(parameters_path);
  g_mutex_unlock(&state_lock);
  if (path != NULL) return path;
  const gchar *named = g_getenv("WSUH_SAMPLE_HOST_PARAMETERS");
  return g_strdup(named != NULL && *named != '\0' ? named : WSUH_SAMPLE_HOST_PARAMETERS_FILE);
}

/* "root.System.RootPwdSet" is the key RootPwdSet of the group [root.System]. */
static gchar *read_parameter(const gchar *name) {
  const gchar *dot = strrchr(name, '.');
  if (dot == NULL || dot == name || dot[1] == '\0') return NULL;
  gchar *group = g_strndup(name, (gsize)(dot - name));
  gchar *path = current_parameters_path();
  GKeyFile *store = g_key_file_new();
  gchar *value = NULL;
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
  for (; candidate != NULL && !valid; candidate = va_arg(accepted, const gchar *))
    valid = strcmp(value, candidate) == 0;
  va_end(accepted);
  if (valid) return value;
  g_free(value);
  return NULL;
}

/* ---- The request's security record ---- */

WSUH_SAMPLE_API void wsuh_sample_host_set_userdata(const wsd_wssecurity_userdata *record) {
  g_private_set(&thread_userdata, (gpointer)record);
}

WSUH_SAMPLE_API const wsd_wssecurity_userdata *wsd_get_wssecurity_userdata(gpointer request,
                                                                           const gchar *operation,
                                                                           gpointer arg3,
                                                                           gpointer arg4) {
  (void)request;
  (void)operation;
  (void)arg3;
  (void)arg4;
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
  if (func != NULL) func(data);
  return 0;
}

/* ---- Logging ---- */

WSUH_SAMPLE_API gint zo_log_initialize(void) { return 0; }
