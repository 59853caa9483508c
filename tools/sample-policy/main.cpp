// SPDX-License-Identifier: MIT
// sample-policy DOCUMENTS POLICY [--write]: the sample device's default access policy,
// made from ONVIF's documents in DOCUMENTS, the groups of the other services kept from
// POLICY. Prints it, or with --write replaces POLICY with it.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/glib_owners.h"
#include "tools/sample-policy/sample_policy.h"

namespace {

int failed(const std::string &message) {
  (void)std::fprintf(stderr, "sample-policy: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace wsuh;
  const bool write = argc == 4 && std::strcmp(argv[3], "--write") == 0;
  if (argc != 3 && !write) {
    (void)std::fprintf(stderr,
                 "Usage: sample-policy DOCUMENTS POLICY [--write]\n"
                 "  DOCUMENTS  a copy of ONVIF's documents (doc/Core.xml, doc/Media.xml, wsdl/)\n"
                 "  POLICY     the policy file whose other services' groups are kept\n"
                 "  --write    replace POLICY instead of printing the new policy\n");
    return 2;
  }
  const std::string policy_path = argv[2];
  sample_policy::Sources sources;
  std::string error;
  if (!sample_policy::load_sources(argv[1], sources, error)) return failed(error);

  GUniquePtr<gchar> current;
  gsize length = 0;
  GUniquePtr<GError> failure;
  if (!g_file_get_contents(policy_path.c_str(), out(current), &length, out(failure)))
    return failed(failure->message);
  std::string policy;
  if (!sample_policy::make_policy(sources, std::string_view(current.get(), length), policy, error))
    return failed(error);

  if (!write) {
    (void)std::fwrite(policy.data(), 1, policy.size(), stdout);
    return 0;
  }
  if (!g_file_set_contents(policy_path.c_str(), policy.data(), static_cast<gssize>(policy.size()),
                           out(failure)))
    return failed(failure->message);
  (void)std::fprintf(stderr, "sample-policy: wrote %s\n", policy_path.c_str());
  return 0;
}
