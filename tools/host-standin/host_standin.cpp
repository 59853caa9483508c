// SPDX-License-Identifier: MIT
// The host daemon's functions, as a workstation stand-in. The key-file text functions
// (keyfile_encode, keyfile_decode, string_to_guint) are the sample host's own
// (host/sample/key_file_text.c, through sample_key_file_text.c); string_to_guint passes
// through here, for the number it answers with a failure.
#include "tools/host-standin/host_standin.h"

#include "common/glib_owners.h"

#include <malloc.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace wsuh::host_standin {
namespace {

// Answers the host calls from state kept in this process: the functions of wsuh::host_standin set
// it up and read it back, and the extern "C" functions consume it and record how they were called.
// state_mutex guards the parameters, the digest records and result, and the hook with its data.
// The call counters, the process-wide userdata and the failed-conversion number are atomics
// instead, and the userdata override belongs to one thread. reset() puts the defaults back.
std::mutex state_mutex;
std::map<std::string, std::string> parameters;
std::deque<DigestCall> digests;  // the latest kKeptDigestCalls
gint digest_result = 0;

// Only the pointer is kept, so the record has to outlive its use here.
std::atomic<const wsd_wssecurity_userdata *> process_userdata{nullptr};
thread_local const wsd_wssecurity_userdata *thread_userdata = nullptr;
// Kept apart from the pointer because null is a valid override: a thread that set null gets null
// even while a process-wide record exists.
thread_local bool thread_userdata_set = false;

std::atomic<guint> failed_conversion_result{0};
std::atomic<int> userdata_count{0};
std::atomic<int> rtsp_count{0};
std::atomic<int> log_count{0};

void (*rtsp_hook)(void *) = nullptr;
void *rtsp_hook_data = nullptr;

// The texts handled here are names and passwords: their buffers are wiped whole.
void wipe_allocation(void *block) { explicit_bzero(block, malloc_usable_size(block)); }

}  // namespace

// The extra byte holds a terminator that size_ does not count, so the data may itself contain zero
// bytes.
SecretText::SecretText(const char *data, std::size_t size)
    : data_(static_cast<char *>(g_malloc(size + 1))), size_(size) {
  memcpy(data_, data, size);
  data_[size] = '\0';
}

// The source is left with null, which its destructor skips, so the buffer is wiped and freed once.
SecretText::SecretText(SecretText &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// After the swap the parameter holds the old buffer, and its destruction wipes and frees it.
SecretText &SecretText::operator=(SecretText other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

SecretText::~SecretText() {
  if (data_ == nullptr) return;
  // clang 14's analyzer loses track of a moved-from std::optional<SecretText> and takes its
  // destruction for a second one: NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
  wipe_allocation(data_);
  g_free(data_);
}

void reset() {
  std::lock_guard lock(state_mutex);
  parameters.clear();
  digests.clear();
  digest_result = 0;
  process_userdata = nullptr;
  // These two are thread-local, so only the calling thread's override is cleared; another thread
  // keeps its own.
  thread_userdata = nullptr;
  thread_userdata_set = false;
  failed_conversion_result = 0;
  userdata_count = 0;
  rtsp_count = 0;
  log_count = 0;
  rtsp_hook = nullptr;
  rtsp_hook_data = nullptr;
}

void set_parameter(const std::string &name, const std::string &value) {
  std::lock_guard lock(state_mutex);
  parameters[name] = value;
}

void remove_parameter(const std::string &name) {
  std::lock_guard lock(state_mutex);
  parameters.erase(name);
}

// Joins group and key with a dot: RootPwdSet=Yes under [root.System] becomes
// root.System.RootPwdSet. Entries add to or replace what is stored, and a file that does not load
// changes nothing. No lock is held here, since set_parameter() takes the non-recursive mutex for
// each entry.
bool load_parameters(const std::string &path) {
  GUniquePtr<GKeyFile> store(g_key_file_new());
  if (!g_key_file_load_from_file(store.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  GUniqueStrv groups(g_key_file_get_groups(store.get(), nullptr));
  for (gchar **group = groups.get(); *group != nullptr; ++group) {
    GUniqueStrv keys(g_key_file_get_keys(store.get(), *group, nullptr, nullptr));
    for (gchar **key = keys.get(); key != nullptr && *key != nullptr; ++key) {
      GUniquePtr<gchar> value(g_key_file_get_string(store.get(), *group, *key, nullptr));
      if (value) set_parameter(std::string(*group) + "." + *key, value.get());
    }
  }
  return true;
}

void set_digest_result(gint result) {
  std::lock_guard lock(state_mutex);
  digest_result = result;
}

// Returns copies made under the lock, oldest first, so later calls do not alter the result.
std::vector<DigestCall> digest_calls() {
  std::lock_guard lock(state_mutex);
  return {digests.begin(), digests.end()};
}

void set_userdata(const wsd_wssecurity_userdata *record) { process_userdata = record; }

// From here on this thread ignores the process-wide record, even when `record` is null, until it
// calls reset() itself.
void set_thread_userdata(const wsd_wssecurity_userdata *record) {
  thread_userdata = record;
  thread_userdata_set = true;
}

void set_failed_conversion_result(guint number) { failed_conversion_result = number; }

int userdata_calls() { return userdata_count; }
int rtsp_read_config_calls() { return rtsp_count; }
int log_initialize_calls() { return log_count; }

void set_rtsp_read_config_hook(void (*hook)(void *data), void *data) {
  std::lock_guard lock(state_mutex);
  rtsp_hook = hook;
  rtsp_hook_data = data;
}

}  // namespace wsuh::host_standin

using namespace wsuh::host_standin;

extern "C" {

// The sample host's conversion, under the name sample_key_file_text.c gives it.
guint wsuh_sample_string_to_guint(const gchar *text, gint *failed);

guint string_to_guint(const gchar *text, gint *failed) {
  // A local flag lets the failure be seen here even when the caller passes null for `failed`.
  // After set_failed_conversion_result(7), a rejected text returns 7.
  gint flagged = 0;
  const guint number = wsuh_sample_string_to_guint(text, &flagged);
  if (failed != nullptr) *failed = flagged;
  return flagged != 0 ? failed_conversion_result.load() : number;
}

gint wsd_digest(wsd_digest_request *request) {
  DigestCall call;
  call.action = request->action != nullptr ? request->action : "";
  call.reserved = request->reserved;
  // A null list leaves both optional texts unset, which keeps it distinct from an empty one.
  if (request->user_list != nullptr) {
    call.user_list.emplace(request->user_list, strlen(request->user_list));
    gsize length = 0;
    guchar *decoded = g_base64_decode(request->user_list, &length);
    call.decoded_user_list.emplace(reinterpret_cast<const char *>(decoded), length);
    // The decoded bytes were copied into the record above, so this buffer is wiped before it goes
    // back to the allocator.
    wipe_allocation(decoded);
    g_free(decoded);
  }
  // The record is built before the lock is taken; only storing it and reading the result need the
  // lock.
  std::lock_guard lock(state_mutex);
  digests.push_back(std::move(call));
  if (digests.size() > kKeptDigestCalls) digests.pop_front();
  return digest_result;
}

const wsd_wssecurity_userdata *wsd_get_wssecurity_userdata(gpointer, const gchar *, gpointer,
                                                           gpointer) {
  ++userdata_count;
  // The thread's override wins over the process-wide record.
  return thread_userdata_set ? thread_userdata : process_userdata.load();
}

// The accepted values must end with a null pointer, which stops the loop. With Yes, yes, No and no
// accepted, a stored "yes" comes back as a new string the caller frees with g_free(), while
// "maybe" gives null, as an unknown name does.
gchar *wsd_prm_read_validate(const gchar *name, ...) {
  std::string value;
  {
    std::lock_guard lock(state_mutex);
    const auto found = parameters.find(name != nullptr ? name : "");
    if (found == parameters.end()) return nullptr;
    value = found->second;
  }
  va_list accepted;
  va_start(accepted, name);
  bool valid = false;
  for (const char *candidate = va_arg(accepted, const char *); candidate != nullptr;
       candidate = va_arg(accepted, const char *)) {
    if (value == candidate) valid = true;
  }
  va_end(accepted);
  return valid ? g_strdup(value.c_str()) : nullptr;
}

gint wsd_rtsp_read_config(void) {
  ++rtsp_count;
  void (*hook)(void *) = nullptr;
  void *data = nullptr;
  {
    std::lock_guard lock(state_mutex);
    hook = rtsp_hook;
    data = rtsp_hook_data;
  }
  // Runs with the mutex released, so the hook may call functions here that lock it; holding it
  // would deadlock.
  if (hook != nullptr) hook(data);
  return 0;
}

gint zo_log_initialize(void) {
  ++log_count;
  return 0;
}

}  // extern "C"
