// SPDX-License-Identifier: MIT
// ONVIF's documents, WSDLs and schemas (tools/sample-policy/onvif) forbid modification, so
// the source a distribution takes, the +dfsg repack (make source-dfsg; debian/copyright's
// Files-Excluded), leaves them out. What reads them skips there, saying so.
#pragma once

#include <filesystem>
#include <string>

namespace wsuh::test {

// Why a test that reads ONVIF's documents in `dir` cannot run, or empty when it can.
inline std::string without_onvif_documents(const std::string &dir) {
  std::error_code ignored;
  if (std::filesystem::is_directory(dir, ignored)) return "";
  return "ONVIF's documents are not in this source (" + dir +
         "): the +dfsg repack leaves them out, as debian/copyright's Files-Excluded says";
}

}  // namespace wsuh::test
