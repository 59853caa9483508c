/* SPDX-License-Identifier: MIT */
/* The public header compiles as C, and the shared library answers through it. */
#include <stdio.h>
#include <string.h>

#include <wssecurity_uh.h>

/* Runs a user record and a group name through the library's C calls; each failed check is printed
   and counted, and the count decides the exit status. */
static int failures = 0;

/* The do/while makes the macro one statement; a failure does not stop the run. */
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
  /* Validation rewrites level in place from the ONVIF value to the internal one, so the next two
     checks depend on it. */
  EXPECT(wssecurity_uh_validate_user(user) == WSSECURITY_UH_OK);
  EXPECT(user->level == WSSECURITY_UH_LEVEL_OPERATOR);
  EXPECT(wssecurity_uh_convert_user_level_from_internal(user->level) == WSSECURITY_UH_ONVIF_LEVEL_OPERATOR);
  wssecurity_uh_free_user_info(user);

  gint32 *levels = NULL;
  gint32 count = 0;
  EXPECT(wssecurity_uh_map_tarel_group_to_onvif_group("viewer", &levels, &count) == 0);
  /* Testing count first keeps levels[0] from being read when no array came back. */
  EXPECT(count == 1 && levels[0] == WSSECURITY_UH_LEVEL_VIEWER);
  g_free(levels);

  if (failures == 0) printf("C ABI: ok\n");
  /* Returning the count itself would turn 256 failures into exit status 0. */
  return failures == 0 ? 0 : 1;
}
