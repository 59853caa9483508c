// SPDX-License-Identifier: MIT
#include "tools/host-check/contract.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace wsuh::host_check {
namespace {

// Checks a host library, given as a set of function pointers, against what its caller relies on:
// the encoding of users-file fields, number conversion, a parameter read and a log initializer.
// contract_checks hands out a constant list of named checks, each a function that takes the host
// functions and a trace and returns a verdict with a detail text. A check that calls the host
// records the call in the trace first, so the trace still names the call in progress if it never
// returns. Failing checks stop at the first wrong answer. The test texts come from builders that
// give the same texts on every run.
constexpr std::string_view kParameter = "root.System.RootPwdSet";

// A host text freed as the library frees it.
struct HostText {
  // May be null, which g_free accepts; the checks look at it before they read the text.
  gchar *text;
  explicit HostText(gchar *owned) : text(owned) {}
  ~HostText() { g_free(text); }
  // A copy would free the same text twice.
  HostText(const HostText &) = delete;
  HostText &operator=(const HostText &) = delete;
};

Verdict pass(std::string detail = "") { return {true, std::move(detail)}; }
Verdict fail(std::string detail) { return {false, std::move(detail)}; }

// A check of a function the library lacks fails on that alone.
#define WSUH_REQUIRE(host, function) \
  if ((host).function == nullptr) return fail("the library does not define " #function)

// Texts that users-file encodings tend to get wrong: the separators, the escape
// characters of common schemes, sequences that look encoded already, bytes beyond ASCII.
std::vector<std::string> tricky_texts() {
  std::vector<std::string> texts = {
      // The empty text is a password a hand-written users file may hold: its record must
      // survive the next rewrite.
      "", ":", "::", "a:b", ":a", "a:", "#", "##", "#a", "a#", "#Version 1.0", "admin:secret:8",
      "\n", "\r", "\r\n", "a\nb", "a\rb", "\n#", "%", "%%", "a%", "100%", "%3A", "%3a", "%23",
      "%0A", "%00", "%0", "%G1", "%%3A", "\\", "\\n", "\\:", "\\\\", "\"", "'", " ", " a",
      "a ", "\t", "=", ";", ",", "[x]", "&amp;", "+", "a b", "\xc3\xa9t\xc3\xa9", "\xff",
      "\xfe\xff", "\x01", "\x1b[0m", "\x7f", "\x80", "%\xff", "\xe2\x80\xa8"};
  // Long runs of one byte, which grow when every byte is escaped: 1024 colons written as "%3A"
  // take 3072 bytes.
  for (const char c : {'a', ':', '#', '%', '\n', '\xff'}) texts.emplace_back(64, c);
  texts.emplace_back(1024, ':');
  return texts;
}

// Every text of one and two bytes, then random texts of 1 to 64 bytes (a fixed seed, so
// a failure repeats): half over all bytes, half over the bytes encodings treat specially.
std::vector<std::string> generated_texts() {
  std::vector<std::string> texts;
  // Zero is left out because the host takes C strings, which would end there. One and two bytes
  // together make 255 + 255 * 255 = 65280 texts.
  for (int first = 1; first < 256; ++first) {
    texts.emplace_back(1, static_cast<char>(first));
    for (int second = 1; second < 256; ++second)
      texts.push_back({static_cast<char>(first), static_cast<char>(second)});
  }
  constexpr std::string_view kSpecial = ":%#\r\n0123456789ABCDEFabcdef \\=";
  // Must not be zero: the shifts and exclusive ors below would then give zero for ever.
  guint32 state = 0x2545F491u;
  // Works on 32 bits, dropping what is shifted out, so the sequence is the same on every platform.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int i = 0; i < 8192; ++i) {
    std::string text(1 + next() % 64, 'x');
    // 1 + next() % 255 gives 1 to 255 and never the zero byte, which would cut the text short for
    // the host but not for the comparison.
    for (auto &c : text)
      c = i % 2 == 0 ? static_cast<char>(1 + next() % 255) : kSpecial[next() % kSpecial.size()];
    texts.push_back(std::move(text));
  }
  return texts;
}

// The tricky texts, then the generated ones, for the checks that run through both.
std::vector<std::string> tricky_and_generated_texts() {
  auto texts = tricky_texts();
  const auto generated = generated_texts();
  texts.insert(texts.end(), generated.begin(), generated.end());
  return texts;
}

// These are the bytes that would change how a users file is read: ':' separates the fields, a line
// end ends the record, and a '#' at the start makes the line something other than a user. A '#'
// further on does no harm and is let through.
Verdict encoded_form(const HostFunctions &host, Trace &trace,
                     const std::vector<std::string> &texts) {
  WSUH_REQUIRE(host, keyfile_encode);
  for (const auto &text : texts) {
    const std::string call = "keyfile_encode(" + quoted(text) + ")";
    trace.call(call);
    HostText encoded(host.keyfile_encode(text.c_str()));
    if (encoded.text == nullptr) continue;  // the round trip checks report it
    const std::string_view form(encoded.text);
    // Only the first fault found is named: a form that holds both ':' and LF is reported for its
    // ':'.
    const char *what = form.find(':') != form.npos    ? "holds ':'"
                       : form.find('\r') != form.npos ? "holds CR"
                       : form.find('\n') != form.npos ? "holds LF"
                       : form.starts_with('#')        ? "begins with '#'"
                                                      : nullptr;
    if (what != nullptr) return fail(call + " = " + quoted(form) + ", which " + what);
  }
  return pass();
}

Verdict round_trip(const HostFunctions &host, Trace &trace,
                   const std::vector<std::string> &texts) {
  WSUH_REQUIRE(host, keyfile_encode);
  WSUH_REQUIRE(host, keyfile_decode);
  for (const auto &text : texts) {
    const std::string encode_call = "keyfile_encode(" + quoted(text) + ")";
    trace.call(encode_call);
    HostText encoded(host.keyfile_encode(text.c_str()));
    // Here a NULL is a failure, as no text can come back from it.
    if (encoded.text == nullptr) return fail(encode_call + " = NULL");
    const std::string decode_call = "keyfile_decode(" + quoted(encoded.text) + ")";
    // Names the source text too, since the encoded form alone may not show which text led to it.
    trace.call(decode_call + ", the encoding of " + quoted(text));
    HostText decoded(host.keyfile_decode(encoded.text));
    if (decoded.text == nullptr)
      return fail(decode_call + " = NULL, for " + encode_call + " = " + quoted(encoded.text));
    // The comparison reads the decoded text up to its zero byte. That covers the whole of it,
    // because none of the source texts holds a zero byte.
    if (text != decoded.text)
      return fail("keyfile_decode(keyfile_encode(" + quoted(text) + ")) = " +
                  quoted(decoded.text) + " (encoded " + quoted(encoded.text) + ")");
  }
  return pass(std::to_string(texts.size()) + " texts");
}

// What a users file may hold where an encoding should stand: a hand-written or torn line,
// escapes cut short, bytes that are no UTF-8, long runs. The library hands every field
// of every line to keyfile_decode, so it must answer NULL or a text for each.
std::vector<std::string> undecodable_texts() {
  std::vector<std::string> texts = {
      "%", "%%", "%%%", "100%", "a%", "%a", "%3", "%G1", "%1G", "%Z", "%%3A", "%3A%", "%-1", "%+1", "% 1",
      "%\xff", "%\xff\xff", "%0\xff", "\xff", "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xc0\x80", "\\", "\\x", "\\u", "\\0", "\\%", "&", "&#", "&#x;", "=", "=3", "=G1", "+", "\x7f"};
  // Each piece is repeated whole until the text has at least 65536 bytes, so a run may end a
  // little beyond: "%41" stops at 65538.
  for (const char *run : {"%", "a", "\xff", "%41", "%3", "\\"}) {
    std::string text;
    while (text.size() < 65536) text += run;
    texts.push_back(std::move(text));
  }
  return texts;
}

// No answer makes this check fail once the function is there. It asks only that each call comes
// back with NULL or with a text that g_free can take.
Verdict check_any_decode(const HostFunctions &host, Trace &trace) {
  WSUH_REQUIRE(host, keyfile_decode);
  auto texts = undecodable_texts();
  const auto more = tricky_and_generated_texts();
  texts.insert(texts.end(), more.begin(), more.end());
  // Counted for the detail text alone; refusing many texts is as good as refusing none.
  std::size_t refused = 0;
  for (const auto &text : texts) {
    trace.call("keyfile_decode(" + quoted(text) + ")");
    HostText decoded(host.keyfile_decode(text.c_str()));
    if (decoded.text == nullptr) ++refused;
  }
  return pass(std::to_string(texts.size()) + " texts, " + std::to_string(refused) + " refused");
}

Verdict check_load(const HostFunctions &host, Trace &) {
  const std::string missing = missing_functions(host);
  // Gives the missing names in one verdict, whereas WSUH_REQUIRE stops at the one function its
  // check needs.
  if (!missing.empty()) return fail("not defined: " + missing);
  return pass();
}

Verdict check_encoded_form(const HostFunctions &host, Trace &trace) {
  return encoded_form(host, trace, tricky_and_generated_texts());
}

// Kept apart from the generated texts, so that a failure already tells which set caused it.
Verdict check_tricky_round_trip(const HostFunctions &host, Trace &trace) {
  return round_trip(host, trace, tricky_texts());
}

Verdict check_generated_round_trip(const HostFunctions &host, Trace &trace) {
  return round_trip(host, trace, generated_texts());
}

// *failed starts at `sentinel`, which the call must overwrite: the library never sets it.
std::string convert(const HostFunctions &host, Trace &trace, const char *text, gint sentinel,
                    guint &value, gint &failed) {
  std::string call = "string_to_guint(" + quoted(text) + ")";
  trace.call(call);
  failed = sentinel;
  // Does not test the pointer: both callers do so with WSUH_REQUIRE before their loops.
  value = host.string_to_guint(text, &failed);
  // The number and the flag go back through the references; the returned call text is for the
  // caller's failure message.
  return call;
}

Verdict check_numbers_taken(const HostFunctions &host, Trace &trace) {
  WSUH_REQUIRE(host, string_to_guint);
  // The upper values tell an unsigned conversion from a signed one: 2147483648 is one more than a
  // signed 32-bit number holds, and 4294967295 is the greatest guint.
  static constexpr std::pair<const char *, guint> kNumbers[] = {
      {"0", 0},          {"2", 2},           {"4", 4},
      {"8", 8},          {"10", 10},         {"255", 255},
      {"65536", 65536},  {"2147483647", 2147483647u}, {"2147483648", 2147483648u},
      {"4294967294", 4294967294u}, {"4294967295", 4294967295u}};
  for (const auto &[text, expected] : kNumbers) {
    guint value = 0;
    gint failed = 0;
    // Starting from -1 shows a host that leaves *failed alone on success: the flag would still be
    // -1, not the 0 required.
    const std::string call = convert(host, trace, text, -1, value, failed);
    if (failed != 0 || value != expected)
      return fail(call + " = " + std::to_string(value) + " with *failed = " +
                  std::to_string(failed) + ", not " + std::to_string(expected) + " with 0");
  }
  return pass();
}

Verdict check_numbers_flagged(const HostFunctions &host, Trace &trace) {
  WSUH_REQUIRE(host, string_to_guint);
  // The large numbers would pass as small ones if they wrapped: 4294967296 is one past the
  // greatest guint and would become 0, and 4294967297 would become 1. 18446744073709551616 does
  // the same to a 64-bit number.
  static constexpr const char *kNotNumbers[] = {
      "", "-1", "-0", "+1", "+0", "--1", " 1", "1 ", "\t1", "1\t", "1\n", "8\r", " ", "\n",
      "4294967296", "4294967297", "9999999999", "18446744073709551615", "18446744073709551616",
      "99999999999999999999999", "0x1", "1e3", "1.0", "1,0", "a", "8a", "a8",
      "\xd9\xa3" /* an Arabic-Indic digit three */, "\xef\xbc\x91" /* a fullwidth one */};
  for (const char *text : kNotNumbers) {
    guint value = 0;
    gint failed = 0;
    // Starting from 0 makes an untouched flag count as not flagged. Any other value is accepted as
    // a flag, and the number answered with it is not compared.
    const std::string call = convert(host, trace, text, 0, value, failed);
    if (failed == 0)
      return fail(call + " = " + std::to_string(value) + " with *failed = 0 (not flagged)");
  }
  return pass();
}

Verdict check_parameter(const HostFunctions &host, Trace &trace) {
  WSUH_REQUIRE(host, wsd_prm_read_validate);
  const std::string call = "wsd_prm_read_validate(\"" + std::string(kParameter) +
                           "\", \"Yes\", \"yes\", \"No\", \"no\", NULL)";
  trace.call(call);
  // data() is a proper C string here because the view covers a whole literal. The final nullptr
  // ends the list of accepted values.
  HostText value(host.wsd_prm_read_validate(kParameter.data(), "Yes", "yes", "No", "no", nullptr));
  if (value.text == nullptr) return fail(call + " = NULL: the parameter store does not answer");
  // Compared exactly, so "YES" fails although only its case differs.
  for (const char *accepted : {"Yes", "yes", "No", "no"})
    if (std::strcmp(value.text, accepted) == 0) return pass(quoted(value.text));
  return fail(call + " = " + quoted(value.text) + ", none of the accepted values");
}

Verdict check_log_initialize(const HostFunctions &host, Trace &trace) {
  WSUH_REQUIRE(host, zo_log_initialize);
  trace.call("zo_log_initialize(), called 1000 times");
  // There is no result to look at: coming back from every call is all that is asked.
  for (int i = 0; i < 1000; ++i) host.zo_log_initialize();
  return pass();
}

// The order here is the order callers see. Each check after the first tests for the functions it
// uses, so it can also run alone or after a failed load.
constexpr std::array kChecks = {
    Check{"the library loads and defines the eight host functions", check_load},
    Check{"keyfile_encode writes no ':', CR or LF, and no '#' first", check_encoded_form},
    Check{"keyfile_decode inverts keyfile_encode on tricky texts", check_tricky_round_trip},
    Check{"keyfile_decode inverts keyfile_encode on generated texts", check_generated_round_trip},
    Check{"keyfile_decode answers NULL or a text for any text", check_any_decode},
    Check{"string_to_guint takes the decimal texts from 0 to 4294967295", check_numbers_taken},
    Check{"string_to_guint flags signs, blanks, overflow and the empty text",
          check_numbers_flagged},
    Check{"wsd_prm_read_validate answers for root.System.RootPwdSet", check_parameter},
    Check{"zo_log_initialize may be called any number of times", check_log_initialize},
};

}  // namespace

void Trace::call(std::string_view text) {
  // Without a buffer nothing is recorded. The test also keeps size_ - 1 from wrapping round to a
  // huge length.
  if (size_ == 0) return;
  // Leaves room for the final zero and cuts a longer text: a buffer of 16 bytes takes 15. Every
  // call writes from the start again, so only the latest one is kept.
  const std::size_t length = std::min(text.size(), size_ - 1);
  // The view is copied out before the call returns; cppcheck 2.10 sees a dangling one.
  // cppcheck-suppress [danglingTemporaryLifetime,invalidLifetime]
  std::memcpy(buffer_, text.data(), length);
  buffer_[length] = '\0';
}

// The span does not own the checks; it stays valid because the array lasts as long as the program.
std::span<const Check> contract_checks() { return kChecks; }

std::string quoted(std::string_view bytes) {
  // A long text is shown by its start and its length.
  constexpr std::size_t kShown = 72;
  const std::string_view shown = bytes.substr(0, kShown);
  std::string text = "\"";
  for (const char c : shown) {
    // A plain char may be signed, and 0xff would then be negative: it would fail the range test as
    // wanted, but print as "\xffffffff".
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        // From the blank to '~'. Other bytes are written as escapes, so a two-byte character shows
        // as two of them, such as "\xc3\xa9".
        if (byte >= 0x20 && byte < 0x7f) {
          text += c;
        } else {
          // A backslash, an 'x', two digits and the final zero.
          char escape[5];
          (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          text += escape;
        }
    }
  }
  if (shown.size() == bytes.size()) return text + "\"";
  // The length is that of the whole text, not of the part shown: 1024 colons appear as 72 colons,
  // the dots and "(1024 bytes)".
  return text + "...\" (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace wsuh::host_check
