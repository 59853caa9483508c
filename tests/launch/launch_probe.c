/* SPDX-License-Identifier: MIT */
/* Started by the launch tests as they would start the distribution service: shows that it
   runs and what environment it inherited. */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  const char *probe = getenv("WSUH_LAUNCH_PROBE");
  printf("probe ran with WSUH_LAUNCH_PROBE=%s\n", probe != NULL ? probe : "(unset)");
  return 0;
}
