// SPDX-License-Identifier: MIT
#include "tools/wsuh/output.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <wssecurity_uh.h>

#include "common/glib_owners.h"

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

// A string node of `text`: the text itself where it is UTF-8, else with U+FFFD for every
// byte that is not. `terminated`: the same text with its NUL after it, when there is one.
JsonNode *string_node(std::string_view text, const char *terminated = nullptr) {
  JsonNode *node = json_node_alloc();
  if (!is_utf8(text)) {
    GUniquePtr<gchar> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return json_node_init_string(node, valid.get());
  }
  if (terminated != nullptr) return json_node_init_string(node, terminated);
  return json_node_init_string(node, std::string(text).c_str());
}

JsonNode *strings_node(const std::vector<std::string> &texts) {
  JsonArray *array = json_array_sized_new(static_cast<guint>(texts.size()));
  for (const auto &text : texts) json_array_add_element(array, string_node(text, text.c_str()));
  JsonNode *node = json_node_init_array(json_node_alloc(), array);
  json_array_unref(array);
  return node;
}

// Characters that steer a terminal or turn text around rather than show.
bool steers(gunichar c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_byte_escape(std::string &out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

void print_json_line(const Json &json) {
  const GUniquePtr<GString> line = json.line();
  print_stdout(std::string_view(line->str, line->len));
}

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

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char *at = text.data();
  const char *const end = text.data() + text.size();
  while (at < end) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte >= 0x20 && byte < 0x7f) {
      if (byte == '\\') out += '\\';
      out += *at++;
      continue;
    }
    if (byte == '\n' || byte == '\r' || byte == '\t') {
      out += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
      ++at;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      append_byte_escape(out, byte);
      ++at;
      continue;
    }
    const char *next = g_utf8_next_char(at);
    if (steers(c)) {
      for (; at < next; ++at) append_byte_escape(out, static_cast<unsigned char>(*at));
    } else {
      out.append(at, next);
      at = next;
    }
  }
  return out;
}

bool is_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

Json::Json(bool wanted) : wanted_(wanted) {}

Json::~Json() {
  if (root_ != nullptr) json_node_unref(root_);
}

void Json::add(JsonNode *node) {
  if (open_.empty()) {
    if (root_ != nullptr) json_node_unref(root_);
    root_ = node;
  } else if (JsonNode *container = open_.back(); JSON_NODE_HOLDS_OBJECT(container)) {
    json_object_set_member(json_node_get_object(container), key_.c_str(), node);
  } else {
    json_array_add_element(json_node_get_array(container), node);
  }
}

void Json::open(JsonNode *container) {
  add(container);
  open_.push_back(container);
}

Json &Json::begin_object() {
  if (!wanted_) return *this;
  JsonObject *object = json_object_new();
  open(json_node_init_object(json_node_alloc(), object));
  json_object_unref(object);
  return *this;
}

Json &Json::end_object() {
  if (wanted_) open_.pop_back();
  return *this;
}

Json &Json::begin_array() {
  if (!wanted_) return *this;
  JsonArray *array = json_array_new();
  open(json_node_init_array(json_node_alloc(), array));
  json_array_unref(array);
  return *this;
}

Json &Json::end_array() {
  if (wanted_) open_.pop_back();
  return *this;
}

Json &Json::key(std::string_view name) {
  if (!wanted_) return *this;
  if (is_utf8(name)) {
    key_.assign(name);
  } else {
    GUniquePtr<gchar> valid(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
    key_.assign(valid.get());
  }
  return *this;
}

Json &Json::key(const char *name) {
  if (wanted_) key_.assign(name);
  return *this;
}

Json &Json::value(std::string_view text) {
  if (wanted_) add(string_node(text));
  return *this;
}

Json &Json::value(const std::string &text) {
  if (wanted_) add(string_node(text, text.c_str()));
  return *this;
}

Json &Json::value(const char *text) {
  if (wanted_) add(string_node(text, text));
  return *this;
}

Json &Json::value(long long number) {
  if (wanted_) add(json_node_init_int(json_node_alloc(), number));
  return *this;
}

Json &Json::value(bool flag) {
  if (wanted_) add(json_node_init_boolean(json_node_alloc(), flag));
  return *this;
}

Json &Json::value(JsonNode *shared) {
  if (wanted_) add(json_node_ref(shared));
  return *this;
}

Json &Json::null() {
  if (wanted_) add(json_node_init_null(json_node_alloc()));
  return *this;
}

Json &Json::strings(const std::vector<std::string> &texts) {
  if (wanted_) add(strings_node(texts));
  return *this;
}

GUniquePtr<GString> Json::line() const {
  GUniquePtr<GString> line(g_string_new(nullptr));
  if (root_ != nullptr) {
    const GUniqueObject<JsonGenerator> generator(json_generator_new());
    json_generator_set_root(generator.get(), root_);
    json_generator_to_gstring(generator.get(), line.get());
  }
  // json-glib's generator (1.6) writes U+001F as it is, which JSON forbids; it escapes every
  // other control character. It writes that byte nowhere but inside a string, so each one
  // in a document is the character.
  if (std::memchr(line->str, '\x1f', line->len) != nullptr)
    g_string_replace(line.get(), "\x1f", "\\u001f", 0);
  g_string_append_c(line.get(), '\n');
  return line;
}

SharedJson::~SharedJson() {
  for (const auto &[id, node] : arrays_) json_node_unref(node);
  for (const auto &[text, node] : texts_) json_node_unref(node);
  for (const auto &[number, node] : numbers_) json_node_unref(node);
}

JsonNode *SharedJson::text(std::string_view text) {
  for (const auto &[known, node] : texts_)
    if (known == text) return node;
  texts_.emplace_back(text, string_node(text));
  return texts_.back().second;
}

JsonNode *SharedJson::number(long long number) {
  for (const auto &[known, node] : numbers_)
    if (known == number) return node;
  numbers_.emplace_back(number, json_node_init_int(json_node_alloc(), number));
  return numbers_.back().second;
}

JsonNode *SharedJson::keep_array(guint id, const std::vector<std::string> &texts) {
  arrays_.emplace_back(id, strings_node(texts));
  return arrays_.back().second;
}

void Output::line(std::string_view text) const {
  if (json_) return;
  print_stdout(printable(text) + '\n');
}

void Output::document(const Json &json) const {
  if (json_) print_json_line(json);
}

int Output::status_failure(std::string_view what, int code, std::string_view advice) const {
  if (json_) {
    Json json;
    json.begin_object().key("ok").value(false).key("error").begin_object();
    json.key("step").value(what).key("code").value(code).key("name").value(status_name(code));
    json.key("advice").value(advice).end_object().end_object();
    print_json_line(json);
  } else {
    print_to(failures_, printable("wsuh: " + std::string(what) + ": " + std::string(status_name(code)) +
                                  " (" + std::to_string(code) + "): " + std::string(advice)) +
                            "\n");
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
    print_to(failures_, printable("wsuh: " + std::string(what) + ": " + std::string(message)) + "\n");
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
    const std::string help = topic.empty() ? "wsuh --help" : "wsuh help " + std::string(topic);
    print_to(failures_, printable("wsuh: " + std::string(message) + " (see " + help + ")") + "\n");
  }
  return kExitUsage;
}

}  // namespace wsuh::sandbox
