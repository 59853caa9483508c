// SPDX-License-Identifier: MIT
// The host's own table of services against the library's namespace table, which the
// shared library keeps inside: a row that drifts would put requests to the policy under
// a prefix no rule has.
#include <gtest/gtest.h>

#include <string>

#include "policy/namespace_table.h"
#include "tools/onvif-host/services.h"

namespace wsuh::onvif {
namespace {

TEST(HostServices, EachNamespaceHasTheLibrarysPrefix) {
  for (const Service &service : kServices) {
    const std::string ns(service.ns), prefix(service.prefix);
    EXPECT_STREQ(wssecurity_uh_namespace_to_prefix(ns.c_str()), prefix.c_str()) << ns;
    EXPECT_STREQ(wssecurity_uh_prefix_to_namespace(prefix.c_str()), ns.c_str()) << prefix;
  }
}

}  // namespace
}  // namespace wsuh::onvif
