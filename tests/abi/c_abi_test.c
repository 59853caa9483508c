/* SPDX-License-Identifier: MIT */
/* The public header compiles as C, and the shared library answers through it. */
#include <stdio.h>
#include <string.h>

#include <wssecurity_uh.h>

/* Runs its checks in sequence in one main without a test framework: a user record's validation and
   level conversion, a group mapping, then the version macros against the running library. A failed
   check is printed and counted while the rest go on, and the count decides the exit status. */
static int failures = 0;

/* The do-while makes the macro one statement, so it fits an unbraced if with an else. */
#define EXPECT(condition)                                           \
  do {                                                              \
    if (!(condition)) {                                             \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

int main(void) {
  wssecurity_uh_user_info *user = wssecurity_uh_allocate_user_info();
  EXPECT(user->level == WSSECURITY_UH_ONVIF_LEVEL_UNSET);
  user->username = g_strdup("alice");
  user->password = g_strdup("secret");
  user->level = WSSECURITY_UH_ONVIF_LEVEL_OPERATOR;
  EXPECT(wssecurity_uh_validate_user(user) == WSSECURITY_UH_OK);
  /* Validation rewrites the level in place, from the ONVIF value to the internal one, so this
     check and the conversion back depend on the call above. */
  EXPECT(user->level == WSSECURITY_UH_LEVEL_OPERATOR);
  EXPECT(wssecurity_uh_convert_user_level_from_internal(user->level) == WSSECURITY_UH_ONVIF_LEVEL_OPERATOR);
  wssecurity_uh_free_user_info(user);

  gint32 *levels = NULL;
  gint32 count = 0;
  EXPECT(wssecurity_uh_map_tarel_group_to_onvif_group("viewer", &levels, &count) == 0);
  /* The count is tested first, so levels[0] is read only when there is exactly one element. */
  EXPECT(count == 1 && levels[0] == WSSECURITY_UH_LEVEL_VIEWER);
  g_free(levels);

  /* The version macros: the headers' version, usable in #if, and the running library's. */
#if !WSSECURITY_UH_CHECK_VERSION(WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION, WSSECURITY_UH_MICRO_VERSION)
#error "WSSECURITY_UH_CHECK_VERSION refuses the headers' own version"
#endif
  /* `at_least` is the expected answer to "are the headers this version or newer?". Were they
     1.4.2, then 1.4.3, 1.5.0 and 2.0.0 would give 0, while 0.99.99 and 1.3.99 give 1: the 99s
     catch a comparison that lets a lower part outweigh a higher one. */
  const struct {
    int major, minor, micro, at_least;
  } versions[] = {
      {WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION, WSSECURITY_UH_MICRO_VERSION, 1},
      {WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION, WSSECURITY_UH_MICRO_VERSION + 1, 0},
      {WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION + 1, 0, 0},
      {WSSECURITY_UH_MAJOR_VERSION + 1, 0, 0, 0},
      {WSSECURITY_UH_MAJOR_VERSION - 1, 99, 99, 1},
      {WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION - 1, 99, 1},
      {WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION, WSSECURITY_UH_MICRO_VERSION - 1, 1},
      {1, 2, 0, 1}, /* the first version with the macros */
  };
  for (size_t i = 0; i < sizeof versions / sizeof versions[0]; ++i) {
    const int at_least = WSSECURITY_UH_CHECK_VERSION(versions[i].major, versions[i].minor, versions[i].micro) != 0;
    /* Not an EXPECT, whose message would be the same for every row. */
    if (at_least != versions[i].at_least) {
      fprintf(stderr, "WSSECURITY_UH_CHECK_VERSION(%d, %d, %d) is %d\n", versions[i].major, versions[i].minor,
              versions[i].micro, at_least);
      ++failures;
    }
  }
  gchar *headers = g_strdup_printf("%d.%d.%d", WSSECURITY_UH_MAJOR_VERSION, WSSECURITY_UH_MINOR_VERSION,
                                   WSSECURITY_UH_MICRO_VERSION);
  /* g_strcmp0 accepts NULL, so a missing version string counts as a failure instead of crashing. */
  EXPECT(g_strcmp0(wssecurity_uh_version(), headers) == 0);
  EXPECT(g_strcmp0(wssecurity_uh_version(), WSUH_PROJECT_VERSION) == 0);
  g_free(headers);

  if (failures == 0) printf("C ABI: ok\n");
  /* The count itself is no good as a status: POSIX keeps only its low eight bits, and 256 failures
     would read as 0. */
  return failures == 0 ? 0 : 1;
}
