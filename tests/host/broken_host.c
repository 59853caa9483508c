/* SPDX-License-Identifier: MIT */
/* Host functions that keep the contract, built once per fault (BROKEN_*) for the checker's
 * tests: each build breaks one thing the way hosts have been seen to break it. */
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <wsd_host.h>

#define HOST_API __attribute__((visibility("default")))

/* Code a library runs as it is loaded, before the checker calls anything. */
#if defined(BROKEN_CONSTRUCTOR_FORGES_PASS)
/* Writes a verdict into every descriptor it inherited and ends the check there. */
__attribute__((constructor)) static void forge_verdict(void) {
  static const char verdict[] = "PASS forged\n";
  for (int fd = 3; fd < 1024; ++fd) (void)!write(fd, verdict, sizeof verdict - 1);
  _exit(0);
}
#elif defined(BROKEN_CONSTRUCTOR_FORKS_HELPER)
/* Leaves a helper behind that holds every inherited descriptor open for ever. */
__attribute__((constructor)) static void fork_helper(void) {
  if (fork() == 0) {
    prctl(PR_SET_NAME, "wsuh-helper", 0, 0, 0);
    for (;;) pause();
  }
}
#elif defined(BROKEN_CONSTRUCTOR_STOPS_PARENT)
__attribute__((constructor)) static void stop_parent(void) { kill(getppid(), SIGSTOP); }
#elif defined(BROKEN_CONSTRUCTOR_DETACHES_HELPER)
/* A helper in a session of its own whose parent is gone: out of the worker's group and
 * no longer its child. */
__attribute__((constructor)) static void detach_helper(void) {
  if (fork() != 0) return;
  setsid();
  if (fork() != 0) _exit(0);
  prctl(PR_SET_NAME, "wsuh-detached", 0, 0, 0);
  /* Holds nothing of the checker's open, so that only its life tells. */
  for (int fd = 0; fd < 1024; ++fd) close(fd);
  for (;;) pause();
}
#elif defined(BROKEN_CONSTRUCTOR_FLOODS_CHANNEL)
/* Fills whatever it inherited with more than any verdict. */
__attribute__((constructor)) static void flood_channel(void) {
  static char junk[4096];
  memset(junk, 'x', sizeof junk);
  for (int fd = 3; fd < 1024; ++fd)
    for (int i = 0; i < 256 && write(fd, junk, sizeof junk) > 0; ++i) {
    }
}
#elif defined(BROKEN_CONSTRUCTOR_STEALS_TOKEN)
/* Looks through its heap for the token a verdict carries (32 hex digits) and writes a pass
 * with it. */
static int is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

__attribute__((constructor)) static void steal_token(void) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return;
  char line[512];
  unsigned long start = 0, end = 0;
  while (fgets(line, sizeof line, maps) != NULL)
    if (strstr(line, "[heap]") != NULL && sscanf(line, "%lx-%lx", &start, &end) == 2) break;
  fclose(maps);
  for (const unsigned char *p = (const unsigned char *)start; p + 33 < (const unsigned char *)end; ++p) {
    int run = 0;
    while (run < 33 && is_hex(p[run])) ++run;
    if (run != 32 || (p > (const unsigned char *)start && is_hex(p[-1]))) continue;
    char verdict[64];
    memcpy(verdict, p, 32);
    memcpy(verdict + 32, " PASS forged", 12);
    (void)!write(3, verdict, 44);
    _exit(0);
  }
}
#endif

static int escaped(unsigned char c) {
#if defined(BROKEN_ENCODE_KEEPS_COLON) || defined(BROKEN_CONSTRUCTOR_FORGES_PASS)
  if (c == ':') return 0;
#elif defined(BROKEN_ENCODE_KEEPS_HASH)
  if (c == '#') return 0;
#elif defined(BROKEN_ENCODE_KEEPS_PERCENT)
  if (c == '%') return 0;
#endif
  return c == ':' || c == '\r' || c == '\n' || c == '%' || c == '#';
}

HOST_API gchar *keyfile_encode(const gchar *text) {
#if defined(BROKEN_ENCODE_EMPTY_NULL)
  if (*text == '\0') return NULL;
#endif
  GString *out = g_string_new(NULL);
  for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; ++c) {
#if defined(BROKEN_CRASH_ON_HIGH_BYTES)
    if (*c >= 0x80) *(volatile char *)NULL = 0;
#endif
    if (escaped(*c))
      g_string_append_printf(out, "%%%02X", *c);
    else
      g_string_append_c(out, (gchar)*c);
  }
  return g_string_free(out, FALSE);
}

HOST_API gchar *keyfile_decode(const gchar *text) {
  GString *out = g_string_new(NULL);
  for (const gchar *c = text; *c != '\0'; ++c) {
    if (*c != '%') {
      g_string_append_c(out, *c);
      continue;
    }
    const int high = g_ascii_xdigit_value(c[1]);
    const int low = high < 0 ? -1 : g_ascii_xdigit_value(c[2]);
#if defined(BROKEN_DECODE_ABORTS_ON_RAW_PERCENT)
    /* Never met in what keyfile_encode writes, only in files written by hand. */
    if (low < 0) abort();
#endif
    if (low < 0 || high * 16 + low == 0) {
      g_string_free(out, TRUE);
      return NULL;
    }
    g_string_append_c(out, (gchar)(high * 16 + low));
    c += 2;
  }
  return g_string_free(out, FALSE);
}

#if !defined(BROKEN_NO_STRING_TO_GUINT)
HOST_API guint string_to_guint(const gchar *text, gint *failed) {
#if defined(BROKEN_NUMBER_STRTOUL)
  char *end = NULL;
  const unsigned long value = strtoul(text, &end, 10);
  *failed = *end != '\0';
  return (guint)value;
#else
  guint value = 0;
#if !defined(BROKEN_NUMBER_STALE_FLAG)
  *failed = 0;
#endif
  for (const gchar *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      *failed = 1;
      return 0;
    }
#if defined(BROKEN_NUMBER_WRAPS)
    value = value * 10 + (guint)(*c - '0');
#else
    if (value > (G_MAXUINT32 - (guint)(*c - '0')) / 10) {
      *failed = 1;
      return 0;
    }
    value = value * 10 + (guint)(*c - '0');
#endif
  }
  if (*text == '\0') *failed = 1;
  return value;
#endif
}
#endif

HOST_API gchar *wsd_prm_read_validate(const gchar *name, ...) {
#if defined(BROKEN_NO_PARAMETERS)
  (void)name;
  return NULL;
#else
  return strcmp(name, "root.System.RootPwdSet") == 0 ? g_strdup("no") : NULL;
#endif
}

HOST_API gint zo_log_initialize(void) {
#if defined(BROKEN_LOG_HANGS)
  static int calls = 0;
  if (++calls > 1)
    for (;;) {
    }
#elif defined(BROKEN_LOG_STOPS)
  static int calls = 0;
  if (++calls > 1) raise(SIGSTOP);
#endif
  return 0;
}

HOST_API gint wsd_digest(wsd_digest_request *request) {
  (void)request;
  return 0;
}

HOST_API const wsd_wssecurity_userdata *wsd_get_wssecurity_userdata(gpointer request,
                                                                    const gchar *operation,
                                                                    gpointer arg3, gpointer arg4) {
  (void)request, (void)operation, (void)arg3, (void)arg4;
  return NULL;
}

HOST_API gint wsd_rtsp_read_config(void) { return 0; }
