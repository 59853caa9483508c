# SPDX-License-Identifier: MIT
# Writes OUTPUT, a C++ source that holds the files FILES (paths relative to SOURCE_DIR)
# of the sample device, so that the command carries the device with it.
# Usage: cmake -DSOURCE_DIR=... -DOUTPUT=... "-DFILES=a|b" -P embed_files.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${file}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from tools/wsuh/device by embed_files.cmake.
#include \"tools/wsuh/sample_device.h\"

#include <array>

namespace wsuh::sandbox {
namespace {

${arrays}
const std::array<SampleFile, ${index}> kFiles = {{
${entries}}};

}  // namespace

std::span<const SampleFile> sample_device_files() { return kFiles; }

}  // namespace wsuh::sandbox
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
