/* SPDX-License-Identifier: MIT */
// The sample device the command lays out: the files of tools/wsuh/device, compiled in.
#pragma once

#include <span>
#include <string_view>

namespace wsuh::sandbox {

struct SampleFile {
  std::string_view path;  // inside the device tree, without the leading "/"
  std::string_view contents;
};

std::span<const SampleFile> sample_device_files();

// Where the parameter store lives in a device tree: the sample host's default path.
inline constexpr std::string_view kParametersPath = "/etc/wsd/parameters.conf";

}  // namespace wsuh::sandbox
