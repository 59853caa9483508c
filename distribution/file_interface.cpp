// The seam between the user store and the places outside it where the users also live.
#include "include/wssecurity_uh.h"

extern "C" {

void file_interface_init(void) {}

}  // extern "C"
