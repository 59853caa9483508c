/* SPDX-License-Identifier: MIT */
// The command's help texts.
#pragma once

#include <string_view>

namespace wsuh::sandbox {

std::string_view general_help();
// The help of one command ("user add", "policy", "check"), or empty when there is none.
std::string_view command_help(std::string_view command);

}  // namespace wsuh::sandbox
