// SPDX-License-Identifier: MIT
#include "tools/wsuh/output.h"

#include <array>
#include <cstdio>

#include <wssecurity_uh.h>

namespace wsuh::sandbox {
namespace {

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

void print_json_line(const Json &json) {
  std::fwrite(json.text().data(), 1, json.text().size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view status_name(int code) noexcept {
  for (const auto &entry : kStatusNames)
    if (entry.code == code) return entry.name;
  return "unknown result code";
}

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

void Output::line(std::string_view text) const {
  if (json_) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
    std::fprintf(failures_, "wsuh: %.*s: %.*s (%d): %.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(status_name(code).size()), status_name(code).data(),
                 code, static_cast<int>(advice.size()), advice.data());
    std::fflush(failures_);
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
    std::fprintf(failures_, "wsuh: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(failures_);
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
    std::fprintf(failures_, "wsuh: %.*s (see %s)\n", static_cast<int>(message.size()),
                 message.data(), help.c_str());
    std::fflush(failures_);
  }
  return kExitUsage;
}

}  // namespace wsuh::sandbox
