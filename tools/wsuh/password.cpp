// SPDX-License-Identifier: MIT
#include "tools/wsuh/password.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wsuh::sandbox {
namespace {

constexpr std::size_t kMaxRead = 4096;

// The terminal's state while echo is off, so that an interrupt can put it back.
int terminal_fd = -1;
termios saved_terminal{};
struct sigaction saved_interrupt {};

// SIGINT stays blocked while its own handler runs, so the raised signal arrives once this returns
// and meets the disposition put back just before, for instance the default that ends the process.
// The terminal is restored first, because nothing may run after that.
void restore_and_reraise(int signal) {
  tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  sigaction(SIGINT, &saved_interrupt, nullptr);
  (void)raise(signal);
}

// Reads one byte at a time so that nothing past the newline is consumed. End of input also ends
// the line, so empty input gives true and an empty line; only a read error gives false. Bytes
// beyond kMaxRead are read up to the newline but dropped, and "abc\r\n" gives "abc".
bool read_line(int fd, std::string &line) {
  line.clear();
  line.reserve(kMaxRead);  // no reallocation leaves a copy of the password behind
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (c == '\n') break;
    if (line.size() < kMaxRead) line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void write_text(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// The library takes a password as a C string: it would end at a NUL, and the part before
// it would be stored as the whole password.
bool holds_nul(const std::string &text) { return text.find('\0') != std::string::npos; }

constexpr char kNulInPassword[] =
    "the password holds a NUL byte, which no password can hold; nothing changed";

bool ask(int fd, const std::string &prompt, Secret &answer) {
  write_text(fd, prompt);
  std::string line;
  const bool read = read_line(fd, line);
  // With echo off the user's own Enter does not show, so the cursor has to be moved on here.
  write_text(fd, "\n");
  // Done before the result is looked at, so that a partly read line is wiped as well.
  answer = Secret(std::move(line));
  return read;
}

}  // namespace

Secret::~Secret() { wipe(); }

// Moving a short string copies its bytes, so the source must be wiped even after a move.
Secret::Secret(Secret &&other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret &Secret::operator=(Secret &&other) noexcept {
  // Without this test a self-move would wipe the value it is meant to keep.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() {
  // The whole buffer: a moved-from short string keeps its old bytes behind the length.
  explicit_bzero(text_.data(), text_.capacity());
  text_.clear();
}

bool read_password_stdin(Secret &password, std::string &error) {
  std::string line;
  if (!read_line(STDIN_FILENO, line)) {
    error = std::string("cannot read the password from standard input: ") + g_strerror(errno);
    return false;
  }
  Secret given(std::move(line));
  if (holds_nul(given.text())) {
    error = kNulInPassword;
    return false;
  }
  password = std::move(given);
  return true;
}

bool prompt_password(const std::string &prompt, bool confirm, Secret &password,
                     std::string &error) {
  const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error =
        "no terminal to ask for the password on: give it on standard input with --password-stdin";
    return false;
  }
  termios quiet{};
  if (tcgetattr(fd, &saved_terminal) != 0) {
    close(fd);
    error = "cannot turn off the terminal's echo: give the password with --password-stdin";
    return false;
  }
  // The handler reads terminal_fd and saved_terminal, so both are set before it is installed, and
  // it is installed before echo goes off.
  terminal_fd = fd;
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = restore_and_reraise;
  sigaction(SIGINT, &on_interrupt, &saved_interrupt);
  quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(fd, TCSAFLUSH, &quiet);

  Secret first;
  Secret second;
  bool ok = ask(fd, prompt, first);
  if (ok && confirm) ok = ask(fd, "Retype it: ", second);

  // Reverse order of the setup: the handler stays in place until echo is back. The answers are
  // judged only afterwards, so every later return leaves the terminal restored.
  tcsetattr(fd, TCSAFLUSH, &saved_terminal);
  sigaction(SIGINT, &saved_interrupt, nullptr);
  terminal_fd = -1;
  close(fd);

  if (!ok) {
    error = "no password read from the terminal";
    return false;
  }
  if (confirm && first.text() != second.text()) {
    error = "the two passwords differ; nothing changed";
    return false;
  }
  if (holds_nul(first.text())) {
    error = kNulInPassword;
    return false;
  }
  password = std::move(first);
  return true;
}

}  // namespace wsuh::sandbox
