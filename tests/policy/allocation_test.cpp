// SPDX-License-Identifier: MIT
// The authorization path allocates nothing: this binary counts every allocation through
// malloc and its relatives (GLib's allocator among them) while the path runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <wssecurity_uh.h>

#include "tests/policy/policy_support.h"
#include "tests/support/device_tree.h"
#include "tools/host-standin/host_standin.h"

extern "C" {
// Replaces the C allocation functions for this whole binary with ones that count and then forward
// to the C library's own entry points, so a test can state how many allocations a piece of code
// makes. The count moves only while a flag is up, and allocations_over raises that flag just
// around the measured runs. One test first shows that a GLib allocation is seen, since the zero
// counts in the other two would prove nothing without it.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

// Constant-initialised, so a malloc call made before main starts already finds a valid flag and
// counter.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

// Runs inside malloc, so it must not allocate itself or it would recurse without end.
void note_allocation() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
  note_allocation();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) {
  note_allocation();
  return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  note_allocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **pointer, size_t alignment, size_t size) {
  note_allocation();
  *pointer = __libc_memalign(alignment, size);
  return *pointer == nullptr ? ENOMEM : 0;
}

// Memory comes from the __libc_ functions above, so it goes back to their counterpart; frees are
// not counted.
void free(void *pointer) { __libc_free(pointer); }

}  // extern "C"

namespace wsuh::test {
namespace {

// Allocations made by `calls` runs of `body`, after one run to warm up (GLib sets up a
// recursive mutex on its first lock).
template <typename Body>
long allocations_over(int calls, Body body) {
  body();
  allocations = 0;
  counting = true;
  for (int i = 0; i < calls; ++i) body();
  // Lowered before returning, which keeps allocations made by the assertions out of the result.
  counting = false;
  return allocations.load();
}

class AllocationTest : public DeviceTest {
 protected:
  // The parameter and both files are in place before wssecurity_uh_init runs.
  void init(const std::string &users_file) {
    host_standin::set_parameter("root.System.RootPwdSet", "yes");
    DeviceTree::write(DevicePath::users_file, users_file);
    DeviceTree::write(DevicePath::default_policy, group(kMedia, {{"GetSnapshotUri", "e"}}));
    wssecurity_uh_init();
    host_standin::set_userdata(&record_);
  }
  const wsd_wssecurity_userdata record_ = record({8, 0, 1});
};

TEST_F(AllocationTest, TheCounterSeesGLibAllocations) {
  EXPECT_GT(allocations_over(10, [] { g_free(g_strdup("counted")); }), 0);
}

TEST_F(AllocationTest, AllowedAccessWithARuleAllocatesNothing) {
  for (const char *users : {"alice:a:8\n", ""}) {
    SCOPED_TRACE(*users ? "one user" : "no users, root password set");
    wssecurity_uh_cleanup();
    init(users);
    int admitted = 0;
    EXPECT_EQ(allocations_over(10000, [&] {
                admitted += wssecurity_uh_allowed_access(nullptr, "trt:GetSnapshotUri", nullptr, nullptr);
              }),
              0);
    EXPECT_EQ(admitted, 10001);  // with the warm-up call
  }
}

TEST_F(AllocationTest, OperationLevelWithARuleAllocatesNothing) {
  init("alice:a:8\n");
  guint64 levels = 0;
  EXPECT_EQ(allocations_over(10000, [&] { levels |= wssecurity_uh_get_operation_level("trt:GetSnapshotUri"); }), 0);
  // The results are ORed, so a stray bit from a single call would show; the rule "e" is hex for 14
  // = 8 + 4 + 2.
  EXPECT_EQ(levels, 14u);
}

}  // namespace
}  // namespace wsuh::test
