/* SPDX-License-Identifier: MIT */
// A scanner of freed memory, for one test binary: the binary defines free() and
// realloc() itself (freed_memory_scanner.cpp), so every block that the library, GLib or
// the C library hands back to the allocator passes here first. While the scanner is
// armed, each block is searched, across its whole usable size, for the texts the test
// named; a block that still holds one was freed unwiped. Every freed block is wiped
// afterwards, armed or not, so that no stale copy survives into a later block's slack.
//
// GLib's blocks are scanned like any other. One kind is told apart by the call stack and
// counted: GDBus's serializer (g_dbus_message_to_blob) writes a message into a buffer
// that it grows with g_realloc, and a text it wrote before a growth stays in the smaller
// block the growth lets go of. Nothing outside GDBus can reach that block.
//
// It replaces the allocator's free, which AddressSanitizer and ThreadSanitizer replace
// themselves: the sanitizer builds leave the binary out.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wsuh::test::freed_memory {

// The texts to look for (at most 32, each named by a label); set while disarmed.
void look_for(const std::vector<std::pair<std::string, std::string>> &labelled_texts);

// Scans while it lives. Not nested.
class Armed {
 public:
  Armed();
  ~Armed();
  Armed(const Armed &) = delete;
  Armed &operator=(const Armed &) = delete;
};

struct Found {
  std::string label;  // the text's label
  std::string where;  // the innermost named frames of the free, innermost first
};

// The freed blocks that held a text (other than those the serializer's growth let go of)
// since the last call, and how many of those were freed meanwhile. Call while disarmed.
std::vector<Found> take_found();
int take_serializer_copies();

// Checks the next free of `block` (at most 8 blocks at a time): was every byte of its
// allocation, the last one included, zero by then? Armed or not.
void watch_wipe_of(const void *block);

struct Wipes {
  int whole = 0;    // watched blocks freed with every byte zero
  int partial = 0;  // watched blocks freed with a byte left
};
// The watched blocks freed since the last call.
Wipes take_wipes();

// Whether a call stack taken inside GLib reaches through its frames. Where GLib was built
// without unwind tables (Debian's armhf), the serializer's blocks cannot be told apart.
bool unwinds_through_glib();

}  // namespace wsuh::test::freed_memory
