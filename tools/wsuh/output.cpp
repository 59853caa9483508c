// SPDX-License-Identifier: MIT
#include "tools/wsuh/output.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <wssecurity_uh.h>

namespace wsuh::sandbox {
namespace {

// Carries everything the command prints: plain text, JSON documents and failure messages. Output
// picks the form, and in JSON mode failures become documents on standard output while in text mode
// they go to the failure stream. Writes to standard output pass through one locked function that
// remembers the first error, and finish_stdout turns that error into the exit status at the very
// end. Json builds its text by appending, with a stack of flags that decides where commas go.
struct StatusName {
  int code;
  std::string_view name;
};

constexpr std::array<StatusName, 15> kStatusNames = {{
    {WSSECURITY_UH_OK, "WSSECURITY_UH_OK"},
    {WSSECURITY_UH_ERROR, "WSSECURITY_UH_ERROR"},
    {WSSECURITY_UH_ERROR_MISSING_ARGUMENT, "WSSECURITY_UH_ERROR_MISSING_ARGUMENT"},
    {WSSECURITY_UH_ERROR_INVALID_ARGUMENT, "WSSECURITY_UH_ERROR_INVALID_ARGUMENT"},
    {WSSECURITY_UH_ERROR_USER_NOT_FOUND, "WSSECURITY_UH_ERROR_USER_NOT_FOUND"},
    {WSSECURITY_UH_ERROR_USERNAME_CLASH, "WSSECURITY_UH_ERROR_USERNAME_CLASH"},
    {WSSECURITY_UH_ERROR_USERNAME_TOO_LONG, "WSSECURITY_UH_ERROR_USERNAME_TOO_LONG"},
    {WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG, "WSSECURITY_UH_ERROR_PASSWORD_TOO_LONG"},
    {WSSECURITY_UH_ERROR_PASSWORD_MISSING, "WSSECURITY_UH_ERROR_PASSWORD_MISSING"},
    {WSSECURITY_UH_ERROR_TOO_MANY_USERS, "WSSECURITY_UH_ERROR_TOO_MANY_USERS"},
    {WSSECURITY_UH_ERROR_WRITE_FAILED, "WSSECURITY_UH_ERROR_WRITE_FAILED"},
    {WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED, "WSSECURITY_UH_ERROR_ANONYMOUS_NOT_ALLOWED"},
    {WSSECURITY_UH_ERROR_NO_SPACE, "WSSECURITY_UH_ERROR_NO_SPACE"},
    {WSSECURITY_UH_ERROR_INVALID_POLICY, "WSSECURITY_UH_ERROR_INVALID_POLICY"},
    {WSSECURITY_UH_ERROR_POLICY_NOT_FOUND, "WSSECURITY_UH_ERROR_POLICY_NOT_FOUND"},
}};

void append_escaped(std::string &out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          g_snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void print_json_line(const Json &json) { print_stdout(json.text() + '\n'); }

// The reason of the first failed write to standard output; 0 while none failed. GLib's
// messages reach standard output from other threads too (the demo's log sink).
std::mutex stdout_mutex;
int stdout_error = 0;

void keep_stdout_error(bool written) {
  // Keeps the first reason, since later failures tend to follow from it. EIO fills in when the
  // failing call left errno at 0, because 0 here means no failure.
  if (!written && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
}

// Writes `text` to `stream` and reports whether it got there.
bool write_out(std::FILE *stream, std::string_view text) {
  // cppcheck 2.10 takes the view of a temporary string for a dangling one; it is written before
  // the statement ends.
  // cppcheck-suppress danglingTemporaryLifetime
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

// Once a write has failed, later text is dropped, so output does not resume after a gap. The log
// sink calls in here while holding its own mutex, so code that holds stdout_mutex must not log.
void print_stdout(std::string_view text) {
  const std::lock_guard lock(stdout_mutex);
  if (stdout_error != 0) return;
  // Clears a stale value from some earlier call, which would otherwise be reported as the reason.
  errno = 0;
  keep_stdout_error(write_out(stdout, text));
}

void printf_stdout(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // Formats first and writes afterwards, so the whole text goes out under one lock and is not
  // mixed with messages from other threads.
  gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  print_stdout(text);
  g_free(text);
}

void print_to(std::FILE *stream, std::string_view text) {
  if (stream == stdout)
    print_stdout(text);
  else
    (void)write_out(stream, text);  // stderr: nowhere left to report a failure
}

// Closes the stream, so nothing may print to standard output afterwards. An earlier or closing
// failure replaces any status, even that of a refused check, with kExitFailed.
int finish_stdout(int status) {
  const std::lock_guard lock(stdout_mutex);
  if (stdout_error == 0) {
    errno = 0;
    // Read before fclose, after which the stream may no longer be used. It also catches failed
    // writes that did not go through print_stdout.
    const bool failed_before = std::ferror(stdout) != 0;
    keep_stdout_error(std::fclose(stdout) == 0 && !failed_before);
  } else {
    (void)std::fclose(stdout);
  }
  if (stdout_error == 0) return status;
  (void)std::fprintf(stderr, "wsuh: standard output: %s\n", g_strerror(stdout_error));
  return kExitFailed;
}

std::string_view status_name(int code) noexcept {
  for (const auto &entry : kStatusNames)
    if (entry.code == code) return entry.name;
  return "unknown result code";
}

// Called before each key and each value. Each open object or array has a flag in first_ that is
// true until its first member. For {"a":1,"b":2}, key a finds true and clears it, value 1 follows
// a key and gets no comma, and key b finds false and writes one.
void Json::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) text_ += ',';
  first_.back() = false;
}

Json &Json::begin_object() {
  separate();
  text_ += '{';
  first_.push_back(true);
  return *this;
}

Json &Json::end_object() {
  text_ += '}';
  // Brings back the enclosing level's flag, already cleared when this object began. Every end call
  // needs its begin call, as popping an empty stack is undefined.
  first_.pop_back();
  return *this;
}

Json &Json::begin_array() {
  separate();
  text_ += '[';
  first_.push_back(true);
  return *this;
}

Json &Json::end_array() {
  text_ += ']';
  first_.pop_back();
  return *this;
}

Json &Json::key(std::string_view name) {
  separate();
  append_escaped(text_, name);
  text_ += ':';
  after_key_ = true;
  return *this;
}

Json &Json::value(std::string_view text) {
  separate();
  append_escaped(text_, text);
  return *this;
}

Json &Json::value(long long number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

Json &Json::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
  return *this;
}

Json &Json::null() {
  separate();
  text_ += "null";
  return *this;
}

Json &Json::strings(const std::vector<std::string> &texts) {
  begin_array();
  for (const auto &text : texts) value(text);
  return end_array();
}

// Silent in JSON mode, just as document is silent in text mode, so a command can call both and
// only one form appears.
void Output::line(std::string_view text) const {
  if (json_) return;
  print_stdout(std::string(text) + '\n');
}

void Output::document(const Json &json) const {
  if (json_) print_json_line(json);
}

// Returns the exit code after reporting, so a caller can report and leave in one return statement.
int Output::status_failure(std::string_view what, int code, std::string_view advice) const {
  if (json_) {
    Json json;
    json.begin_object().key("ok").value(false).key("error").begin_object();
    json.key("step").value(what).key("code").value(code).key("name").value(status_name(code));
    json.key("advice").value(advice).end_object().end_object();
    print_json_line(json);
  } else {
    print_to(failures_, "wsuh: " + std::string(what) + ": " + std::string(status_name(code)) +
                            " (" + std::to_string(code) + "): " + std::string(advice) + "\n");
  }
  return kExitFailed;
}

int Output::failure(std::string_view what, std::string_view message, int exit_code) const {
  if (json_) {
    Json json;
    json.begin_object().key("ok").value(false).key("error").begin_object();
    json.key("step").value(what).key("message").value(message).end_object().end_object();
    print_json_line(json);
  } else {
    print_to(failures_, "wsuh: " + std::string(what) + ": " + std::string(message) + "\n");
  }
  return exit_code;
}

int Output::usage_failure(std::string_view message, std::string_view topic) const {
  if (json_) {
    Json json;
    json.begin_object().key("ok").value(false).key("error").begin_object();
    json.key("step").value("usage").key("message").value(message).end_object().end_object();
    print_json_line(json);
  } else {
    // Names the help page to read: the topic user gives "wsuh help user", and no topic gives "wsuh
    // --help".
    const std::string help = topic.empty() ? "wsuh --help" : "wsuh help " + std::string(topic);
    print_to(failures_, "wsuh: " + std::string(message) + " (see " + help + ")\n");
  }
  return kExitUsage;
}

}  // namespace wsuh::sandbox
