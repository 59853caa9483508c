// SPDX-License-Identifier: MIT
#include "tests/reliability/freed_memory_scanner.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <glib.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

// The C library's own allocator, under the names glibc gives it for this purpose.
extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *block);
}

namespace wsuh::test::freed_memory {
namespace {

constexpr int kMaxTexts = 32;
constexpr int kMaxFound = 64;
constexpr int kMaxFrames = 64;

struct Text {
  char label[64];
  char bytes[256];
  std::size_t size;
};

struct Hit {
  int text;
  char where[512];
};

// Written only while disarmed; read by the hook on any thread.
Text texts[kMaxTexts];
int text_count = 0;
std::atomic<bool> armed{false};

std::mutex found_mutex;
Hit found[kMaxFound];
int found_count = 0;
int serializer_copies = 0;

// Apart from found_mutex: take_found() frees blocks while it holds that one.
std::mutex watched_mutex;
constexpr int kMaxWatched = 8;
const void *watched[kMaxWatched];
Wipes wipes;

bool all_zero(const void *block, std::size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(block);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// A watched block's wipe, counted as it is freed.
void check_watched(const void *block) {
  std::lock_guard lock(watched_mutex);
  for (const void *&slot : watched) {
    if (slot != block) continue;
    slot = nullptr;
    (all_zero(block, malloc_usable_size(const_cast<void *>(block))) ? wipes.whole : wipes.partial) += 1;
    return;
  }
}

// The hook's own allocations (the unwinder loads libgcc_s on first use) are not scanned.
thread_local bool in_hook = false;

int text_in(const void *block, std::size_t size) {
  for (int i = 0; i < text_count; ++i)
    if (memmem(block, size, texts[i].bytes, texts[i].size) != nullptr) return i;
  return -1;
}

void append(char *to, std::size_t capacity, const char *text) {
  const std::size_t used = strlen(to);
  if (used + 1 >= capacity) return;
  strncat(to, text, capacity - used - 1);
}

// Whether the block is one GDBus's serializer let go of as it grew its buffer, and the
// named frames of the free.
bool freed_by_serializer_growth(char *where, std::size_t capacity) {
  void *frames[kMaxFrames];
  const int depth = backtrace(frames, kMaxFrames);
  bool growth = false;
  int named = 0;
  where[0] = '\0';
  for (int i = 1; i < depth; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    if (strcmp(info.dli_sname, "g_dbus_message_to_blob") == 0) growth = true;
    if (named++ < 8) {
      append(where, capacity, named > 1 ? " < " : "");
      append(where, capacity, info.dli_sname);
    }
  }
  return growth;
}

void scan(void *block) {
  const int text = text_in(block, malloc_usable_size(block));
  if (text < 0) return;
  char where[sizeof(Hit::where)];
  const bool growth = freed_by_serializer_growth(where, sizeof where);
  std::lock_guard lock(found_mutex);
  if (growth) {
    ++serializer_copies;
    return;
  }
  if (found_count == kMaxFound) return;
  Hit &hit = found[found_count++];
  hit.text = text;
  memcpy(hit.where, where, sizeof where);
}

}  // namespace

void look_for(const std::vector<std::pair<std::string, std::string>> &labelled_texts) {
  text_count = 0;
  for (const auto &[label, bytes] : labelled_texts) {
    if (text_count == kMaxTexts || bytes.empty() || bytes.size() > sizeof(Text::bytes)) abort();
    Text &text = texts[text_count++];
    snprintf(text.label, sizeof text.label, "%s", label.c_str());
    memcpy(text.bytes, bytes.data(), bytes.size());
    text.size = bytes.size();
  }
  // Loads the unwinder now rather than inside the first scan.
  void *frame = nullptr;
  backtrace(&frame, 1);
}

Armed::Armed() { armed = true; }
Armed::~Armed() { armed = false; }

std::vector<Found> take_found() {
  std::lock_guard lock(found_mutex);
  std::vector<Found> result;
  for (int i = 0; i < found_count; ++i) result.push_back({texts[found[i].text].label, found[i].where});
  found_count = 0;
  return result;
}

void watch_wipe_of(const void *block) {
  std::lock_guard lock(watched_mutex);
  for (const void *&slot : watched) {
    if (slot != nullptr) continue;
    slot = block;
    return;
  }
  abort();  // more than kMaxWatched at once
}

Wipes take_wipes() {
  std::lock_guard lock(watched_mutex);
  return std::exchange(wipes, Wipes{});
}

bool unwinds_through_glib() {
  // Sorting two elements calls back into this file from inside GLib: the call stack must
  // show GLib's frames and, beyond them, the caller's again.
  static bool reached = false;
  GPtrArray *pair = g_ptr_array_new();
  g_ptr_array_add(pair, &reached);
  g_ptr_array_add(pair, &reached);
  g_ptr_array_sort(pair, [](gconstpointer, gconstpointer) {
    void *frames[kMaxFrames];
    const int depth = backtrace(frames, kMaxFrames);
    bool in_glib = false;
    for (int i = 0; i < depth && !reached; ++i) {
      Dl_info info{};
      if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
      const bool glib = strstr(info.dli_fname, "libglib-2.0") != nullptr;
      if (in_glib && !glib) reached = true;
      in_glib = in_glib || glib;
    }
    return 0;
  });
  g_ptr_array_unref(pair);
  return reached;
}

int take_serializer_copies() {
  std::lock_guard lock(found_mutex);
  return std::exchange(serializer_copies, 0);
}

}  // namespace wsuh::test::freed_memory

extern "C" void free(void *block) noexcept {
  using namespace wsuh::test::freed_memory;
  if (block == nullptr) return;
  if (!in_hook) {
    in_hook = true;
    check_watched(block);
    if (armed) scan(block);
    explicit_bzero(block, malloc_usable_size(block));
    in_hook = false;
  }
  __libc_free(block);
}

// Always moves the block, so that the old one passes through free() above: the C
// library's realloc would free it internally, unseen, whenever it moves it.
extern "C" void *realloc(void *block, size_t size) noexcept {
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void *moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  const std::size_t old_size = malloc_usable_size(block);
  memcpy(moved, block, old_size < size ? old_size : size);
  free(block);
  return moved;
}
