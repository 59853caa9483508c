/* SPDX-License-Identifier: MIT */
// Control of the project's stand-in for the host daemon's functions (wsd_host.h), for
// tests, benchmarks and the sandbox. Never linked into the shipped library.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <wsd_host.h>

namespace wsuh::host_standin {

// A text that may hold passwords: kept on the heap only, never in the object itself, and
// wiped whole before its memory is freed.
class SecretText {
 public:
  SecretText(const char *data, std::size_t size);
  SecretText(const SecretText &other) : SecretText(other.data_, other.size_) {}
  SecretText(SecretText &&other) noexcept;
  SecretText &operator=(SecretText other) noexcept;
  ~SecretText();

  std::string_view view() const { return {data_, size_}; }
  friend bool operator==(const SecretText &text, std::string_view other) { return text.view() == other; }
  friend std::ostream &operator<<(std::ostream &os, const SecretText &text) { return os << text.view(); }

 private:
  char *data_;
  std::size_t size_;
};

// One wsd_digest() call as the host saw it.
struct DigestCall {
  std::string action;
  std::optional<SecretText> user_list;          // the base64 text, absent for NULL
  std::optional<SecretText> decoded_user_list;  // what that base64 decodes to
  guint32 reserved = 0;
};

// How many of the latest wsd_digest() calls the stand-in keeps: a long-running host (the
// ONVIF host) would otherwise hold every password it was ever told.
inline constexpr std::size_t kKeptDigestCalls = 16;

// Back to a fresh host: no parameters, no records, no calls, digest result 0.
void reset();

// Device parameters for wsd_prm_read_validate().
void set_parameter(const std::string &name, const std::string &value);
void remove_parameter(const std::string &name);
// Loads the parameter store in the sample host's format, a GLib key file in which the
// parameter "root.System.RootPwdSet" is the key RootPwdSet of the group [root.System];
// false when it cannot be read.
bool load_parameters(const std::string &path);

// What wsd_digest() returns, and what it was called with: the latest kKeptDigestCalls
// calls, oldest first.
void set_digest_result(gint result);
std::vector<DigestCall> digest_calls();

// The record wsd_get_wssecurity_userdata() returns: the calling thread's own when one is
// set for it, else the process-wide one. nullptr makes it return NULL.
void set_userdata(const wsd_wssecurity_userdata *record);
void set_thread_userdata(const wsd_wssecurity_userdata *record);
int userdata_calls();

// What string_to_guint() answers for a text it flags as no number: 0 as the sample host
// answers, unless set; the host contract lets a host answer any number then.
void set_failed_conversion_result(guint number);

int rtsp_read_config_calls();
// Runs on every wsd_rtsp_read_config(), on the calling thread, as a daemon re-reads the
// URL policy then; nullptr for none.
void set_rtsp_read_config_hook(void (*hook)(void *data), void *data);
int log_initialize_calls();

}  // namespace wsuh::host_standin
