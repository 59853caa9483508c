/* SPDX-License-Identifier: MIT */
// What the command prints: plain lines for people, one JSON document for scripts, and one
// line for every failure.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/glib_owners.h"

namespace wsuh::sandbox {

// Exit codes of the command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // the library or the environment refused
inline constexpr int kExitUsage = 2;    // the command line was wrong
inline constexpr int kExitRefused = 3;  // `wsuh check`: the caller may not run the operation

// Standard output. Every write to it goes through these, so that a failed one (a full disk,
// a closed pipe) is never reported as success: the first failure is kept with its reason,
// later writes are dropped, and finish_stdout() turns it into one line and exit status 1.
void print_stdout(std::string_view text);
void printf_stdout(const char *format, ...) G_GNUC_PRINTF(1, 2);
// Writes `text` to `stream`, through print_stdout() when that is standard output.
void print_to(std::FILE *stream, std::string_view text);
// The command's exit status once standard output is flushed and closed: `status`, or
// kExitFailed after "wsuh: standard output: REASON" on stderr when a write or the final
// flush failed. Nothing may write to standard output after it.
int finish_stdout(int status);

// "WSSECURITY_UH_ERROR_TOO_MANY_USERS" for 9; "unknown result code" outside the table.
std::string_view status_name(int code) noexcept;

// A text as the terminal shows it: every byte of a control character (C0, DEL, C1), of a
// bidirectional formatting character or of a sequence that is not UTF-8 as "\xNN" ("\n",
// "\r" and "\t" for those three), a backslash as "\\"; every other character as it is.
// What a users file written by hand holds can neither move the cursor, colour the
// terminal nor turn the line around.
std::string printable(std::string_view text);

// One JSON document, made of json-glib's nodes and written by its generator; call order
// gives the structure. Texts that are not UTF-8 are written with U+FFFD for each byte that
// is no part of a UTF-8 character. One that is not `wanted` (the command writes text)
// makes nothing.
class Json {
 public:
  explicit Json(bool wanted = true);
  ~Json();
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;

  Json &begin_object();
  Json &end_object();
  Json &begin_array();
  Json &end_array();
  Json &key(std::string_view name);
  // A name the command spells itself (ASCII).
  Json &key(const char *name);
  Json &value(std::string_view text);
  Json &value(const std::string &text);
  Json &value(const char *text);
  Json &value(long long number);
  Json &value(int number) { return value(static_cast<long long>(number)); }
  Json &value(unsigned number) { return value(static_cast<long long>(number)); }
  Json &value(bool flag);
  // A node that other places of the document share too (SharedJson's).
  Json &value(JsonNode *shared);
  Json &null();
  Json &strings(const std::vector<std::string> &texts);
  // The document on one line, its newline after it.
  GUniquePtr<GString> line() const;

 private:
  // Puts `node` (taken over) at the place the calls have reached.
  void add(JsonNode *node);
  void open(JsonNode *container);

  bool wanted_;
  JsonNode *root_ = nullptr;
  std::vector<JsonNode *> open_;  // the objects and arrays being filled, innermost last
  std::string key_;               // the name of the next member of the innermost object
};

// Values that many places of one document give, made once and shared by them: a policy's
// hundreds of rules have sixteen masks between them and a handful of access classes.
class SharedJson {
 public:
  SharedJson() = default;
  ~SharedJson();
  SharedJson(const SharedJson &) = delete;
  SharedJson &operator=(const SharedJson &) = delete;

  JsonNode *text(std::string_view text);
  JsonNode *number(long long number);
  // The array of the texts that `texts()` gives, made on the first call with `id` (ids
  // name one array each, as the caller chooses them).
  template <typename Texts>
  JsonNode *strings(guint id, Texts texts) {
    for (const auto &[known, node] : arrays_)
      if (known == id) return node;
    return keep_array(id, texts());
  }

 private:
  JsonNode *keep_array(guint id, const std::vector<std::string> &texts);

  std::vector<std::pair<guint, JsonNode *>> arrays_;
  std::vector<std::pair<std::string, JsonNode *>> texts_;
  std::vector<std::pair<long long, JsonNode *>> numbers_;
};

// Whether `text` is UTF-8 as it is.
bool is_utf8(std::string_view text);

// Where a command's results and failures go.
class Output {
 public:
  // `failures`: where failure lines go in text mode (the demo keeps them in its steps).
  explicit Output(bool json, std::FILE *failures = stderr) : json_(json), failures_(failures) {}
  bool json() const { return json_; }

  // A line for people; ignored under --json.
  void line(std::string_view text) const;
  // The JSON document of a successful command; printed only under --json.
  void document(const Json &json) const;

  // Failures, each one line (on stderr, or a JSON document on stdout under --json).
  // `what` names the step ("user add alice"), `advice` says what to do.
  [[nodiscard]] int status_failure(std::string_view what, int code, std::string_view advice) const;
  [[nodiscard]] int failure(std::string_view what, std::string_view message,
                            int exit_code = kExitFailed) const;
  // `topic`: the command whose help the line points to (none: the general help).
  [[nodiscard]] int usage_failure(std::string_view message, std::string_view topic = {}) const;

 private:
  bool json_;
  std::FILE *failures_;
};

}  // namespace wsuh::sandbox
