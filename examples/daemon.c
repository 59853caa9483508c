/* SPDX-License-Identifier: MIT */
/* A web-services daemon in miniature: it links libwssecurity-uh and the sample host
 * functions, starts the library on the device, checks one caller's password, asks
 * whether the caller may run an operation, and stops the library again.
 *
 *   echo PASSWORD | wsuh-example-daemon USER OPERATION     e.g. alice tds:SystemReboot
 *
 * The library works on the device's own files (/etc/ws/security/, the default policy in
 * /usr/etc/defaultfiles/, the URL policy in /var/run/wsd/) and the sample host reads the
 * parameter store /etc/wsd/parameters.conf. Exit status: 0 allowed, 3 refused, 1 failure.
 */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include <stdio.h>
#include <string.h>

#include <wssecurity_uh.h>
#include <wsuh_sample_host.h>

/* The caller's password against the stored one; the result goes back unchanged. */
static gint password_matches(gpointer given, const gchar *stored) {
  const gchar *password = given;
  if (stored == NULL) return 0;
  const size_t length = strlen(password);
  if (strlen(stored) != length) return 0;
  unsigned char difference = 0; /* no early exit: the time says nothing of the password */
  for (size_t i = 0; i < length; ++i) difference |= (unsigned char)(password[i] ^ stored[i]);
  return difference == 0;
}

/* The library regenerated the URL policy: a real daemon re-reads it here. */
static void url_policy_changed(gpointer data) {
  (void)data;
  printf("host: the URL policy may have changed; re-reading /var/run/wsd/url_policy\n");
}

/* Reads the password line from standard input into `buffer`; FALSE when there is none. */
static gboolean read_password(gchar *buffer, size_t size) {
  if (fgets(buffer, (int)size, stdin) == NULL) return FALSE;
  buffer[strcspn(buffer, "\r\n")] = '\0';
  return buffer[0] != '\0';
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: echo PASSWORD | %s USER OPERATION\n", argv[0]);
    return 1;
  }
  const gchar *user = argv[1];
  const gchar *operation = argv[2];
  gchar password[128];
  if (!read_password(password, sizeof password)) {
    fprintf(stderr, "%s: no password on standard input\n", argv[0]);
    return 1;
  }

  /* Boot: the host's hooks first, then the library loads users and policies. */
  wsuh_sample_host_set_rtsp_read_config(url_policy_changed, NULL);
  wssecurity_uh_init();
  wssecurity_uh_init_url_policy();
  const guint users = wssecurity_uh_get_users_size();
  printf("library: %u %s, root password %s\n", users, users == 1 ? "user" : "users",
         wssecurity_uh_root_pwd_set() ? "set" : "not set");

  /* One request: the UsernameToken's password, then the operation. */
  wssecurity_uh_password_check check = {password_matches, password};
  const gboolean authenticated = wssecurity_uh_validate_password(&check, user) != 0;
  explicit_bzero(password, sizeof password);
  printf("%s: password %s\n", user, authenticated ? "accepted" : "refused");

  /* The security record of the request being served, on the thread that serves it: the
   * user's level for an authenticated caller; otherwise the request is served as one
   * without credentials. */
  wsd_wssecurity_userdata record;
  if (authenticated)
    wsuh_sample_host_userdata_authenticated(&record, wssecurity_uh_get_user_level(user));
  else
    wsuh_sample_host_userdata_anonymous(&record);
  wsuh_sample_host_set_userdata(&record);
  const gboolean allowed = wssecurity_uh_allowed_access(NULL, operation, NULL, NULL);
  wsuh_sample_host_set_userdata(NULL);
  printf("%s %s run %s\n", authenticated ? user : "an anonymous caller",
         allowed ? "may" : "may not", operation);

  /* Shutdown, while no other call into the library runs. */
  wssecurity_uh_cleanup();
  return allowed ? 0 : 3;
}
