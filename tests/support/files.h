/* SPDX-License-Identifier: MIT */
// Real files by path, for the tests that lay them out or check them: DeviceTree's own
// write, read and mode are these on a device file's path.
#pragma once

#include <string>
#include <vector>

namespace wsuh::test {

// Writes `contents` as the whole of the file at `path`, made where there was none.
void write_file(const std::string &path, const std::string &contents);
// The file's bytes ("" when it cannot be read).
std::string read_file(const std::string &path);
// The permission bits of the file `path` names, a link followed (0 when there is none).
unsigned file_mode(const std::string &path);
// The names in a directory, in no particular order.
std::vector<std::string> names_in(const std::string &directory);

}  // namespace wsuh::test
