/* SPDX-License-Identifier: MIT */
// A daemon's host library as wsuh-host-check loads it: the eight functions of wsd_host.h,
// each NULL when the library does not define it.
#pragma once

#include <wsd_host.h>

#include <string>

namespace wsuh::host_check {

struct HostFunctions {
  decltype(&::wsd_digest) wsd_digest = nullptr;
  decltype(&::wsd_get_wssecurity_userdata) wsd_get_wssecurity_userdata = nullptr;
  decltype(&::wsd_prm_read_validate) wsd_prm_read_validate = nullptr;
  decltype(&::wsd_rtsp_read_config) wsd_rtsp_read_config = nullptr;
  decltype(&::keyfile_encode) keyfile_encode = nullptr;
  decltype(&::keyfile_decode) keyfile_decode = nullptr;
  decltype(&::string_to_guint) string_to_guint = nullptr;
  decltype(&::zo_log_initialize) zo_log_initialize = nullptr;
};

// dlopen()s `path` (its own dependencies resolved at once) and looks the functions up.
// False, with dlerror()'s text in `error`, when it does not load; a missing function
// only stays NULL.
bool load_host_library(const std::string &path, HostFunctions &functions, std::string &error);

// The names of the functions `functions` lacks, comma-separated; empty when none.
std::string missing_functions(const HostFunctions &functions);

}  // namespace wsuh::host_check
