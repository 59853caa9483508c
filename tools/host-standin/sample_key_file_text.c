/* SPDX-License-Identifier: MIT */
/* The sample host's key-file text functions, built into the stand-in with its
 * string_to_guint under another name: the stand-in's own (host_standin.cpp) converts
 * through it and lets a test choose the number a failed conversion answers. */
#define string_to_guint wsuh_sample_string_to_guint
/* The source itself, not a copy: both must encode alike. */
#include "host/sample/key_file_text.c" /* NOLINT(bugprone-suspicious-include) */
