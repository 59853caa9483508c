// SPDX-License-Identifier: MIT
#include "tools/onvif-host/log_writer.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/locks.h"
#include "tools/onvif-host/log_text.h"

namespace wsuh::onvif {
namespace {

// Replaces GLib's log writer with one that formats each message as a single line and writes it
// straight to a file descriptor. GLib calls write_line() with a message's fields; it picks out
// domain and text, drops what GLib's own filter would drop, and hands the rest to log_line() and
// write_all(). The descriptor is the only state, carried as the writer's user data.
std::string_view field_text(const GLogField &field) {
  const auto *text = static_cast<const char *>(field.value);
  if (text == nullptr) return {};
  return field.length < 0 ? std::string_view(text) : std::string_view(text, field.length);
}

// The level is a set of flags, so it is tested bit by bit, the most severe first.
const char *level_name(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "error";
  if (level & G_LOG_LEVEL_CRITICAL) return "critical";
  if (level & G_LOG_LEVEL_WARNING) return "warning";
  if (level & G_LOG_LEVEL_MESSAGE) return "message";
  if (level & G_LOG_LEVEL_INFO) return "info";
  if (level & G_LOG_LEVEL_DEBUG) return "debug";
  return "notice";  // the library's level above GLib's own
}

void append_time(std::string &line) {
  // The local time of the second, once a second on each thread: localtime_r takes the time
  // zone's lock, which every thread writing a line would wait for.
  thread_local std::time_t second = -1;
  thread_local char clock[16];
  const gint64 now = g_get_real_time();
  const std::time_t seconds = static_cast<std::time_t>(now / G_USEC_PER_SEC);
  if (seconds != second) {
    std::tm local{};
    localtime_r(&seconds, &local);
    (void)std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    second = seconds;
  }
  char stamp[32];
  (void)std::snprintf(stamp, sizeof stamp, "%s.%03d ", clock, static_cast<int>(now / 1000 % 1000));
  line += stamp;
}

// Goes on after a partial write or an interrupting signal; on any other error the rest of the line
// is dropped.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

thread_local LibraryMessagesOf *library_messages = nullptr;

int log_fd = -1;

// Routine lines (messages, and below) wait a moment in their thread's buffer, so that many
// go out in one write rather than a system call each: a buffer goes out before the line
// that would take it past kBufferedBytes (no more than a pipe takes whole, so a write is
// never split among another thread's), before any other line of its thread (which goes at
// once, after what came before it), within kFlushAfterMs by the main loop, and when its
// thread ends.
constexpr std::size_t kBufferedBytes = 4096;
constexpr guint kFlushAfterMs = 100;

bool buffered(GLogLevelFlags level) {
  return (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0;
}

struct ThreadLines;

// Every thread's buffer, for the main loop's flush.
struct Buffers {
  GMutex lock{};
  std::vector<ThreadLines *> all;
};
// Never destroyed: threads may end after static destructors have run.
Buffers &buffers() {
  static auto *made = new Buffers;
  return *made;
}
std::atomic<bool> flush_scheduled{false};

gboolean flush_scheduled_lines(gpointer);

// Set once this thread's buffer is gone: what the thread logs after goes out at once.
thread_local bool thread_lines_gone = false;

struct ThreadLines {
  ThreadLines() {
    text.reserve(kBufferedBytes);
    MutexLock hold(buffers().lock);
    buffers().all.push_back(this);
  }
  ~ThreadLines() {
    {
      MutexLock hold(buffers().lock);
      auto &all = buffers().all;
      all.erase(std::find(all.begin(), all.end(), this));
    }
    flush();
    thread_lines_gone = true;
  }
  ThreadLines(const ThreadLines &) = delete;
  ThreadLines &operator=(const ThreadLines &) = delete;

  void add(std::string_view line) {
    bool was_empty = false;
    {
      MutexLock hold(mutex);
      if (text.size() + line.size() > kBufferedBytes) write_out();
      if (line.size() > kBufferedBytes) {
        write_all(log_fd, line);
        return;
      }
      was_empty = text.empty();
      text.append(line);
    }
    if (was_empty && !flush_scheduled.exchange(true))
      g_timeout_add(kFlushAfterMs, flush_scheduled_lines, nullptr);
  }
  void flush() {
    MutexLock hold(mutex);
    write_out();
  }

  GMutex mutex{};
  std::string text;

 private:
  void write_out() {
    write_all(log_fd, text);
    text.clear();
  }
};

thread_local ThreadLines thread_lines;

gboolean flush_scheduled_lines(gpointer) {
  // Cleared first: a line added from now on schedules the next flush.
  flush_scheduled = false;
  flush_log();
  return G_SOURCE_REMOVE;
}

void emit(GLogLevelFlags level, std::string_view line) {
  if (thread_lines_gone) {
    write_all(log_fd, line);
    return;
  }
  if (buffered(level)) {
    thread_lines.add(line);
    return;
  }
  thread_lines.flush();
  write_all(log_fd, line);
}

GLogWriterOutput write_line(GLogLevelFlags level, const GLogField *fields, gsize count,
                            gpointer) {
  const char *domain = nullptr;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key(fields[i].key);
    if (key == "GLIB_DOMAIN")
      domain = static_cast<const char *>(fields[i].value);
    else if (key == "MESSAGE")
      message = field_text(fields[i]);
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  if (domain != nullptr) {
    emit(level, log_line(level, domain, message));
    return G_LOG_WRITER_HANDLED;
  }
  if (library_messages != nullptr) {
    // The count of a second that is over is written here too: a g_message() from inside
    // the writer would recurse into it.
    std::string summary;
    const bool admitted = library_messages->refusals.admit(
        library_messages->peer, "the library's messages", g_get_monotonic_time(), summary);
    if (!summary.empty()) emit(G_LOG_LEVEL_MESSAGE, log_line(G_LOG_LEVEL_MESSAGE, G_LOG_DOMAIN, summary));
    if (!admitted) return G_LOG_WRITER_HANDLED;
  }
  emit(level, log_line(level, domain, printable(message, kLibraryLineBytes)));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string log_line(GLogLevelFlags level, const char *domain, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 64);
  append_time(line);
  line += domain != nullptr ? domain : "library";
  line += ' ';
  line += level_name(level);
  line += ": ";
  // A line feed in the text becomes "\x0a", so the one added at the end is the line's only one.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      append_byte_escape(line, byte);
    else
      line += c;
  }
  line += '\n';
  return line;
}

LibraryMessagesOf::LibraryMessagesOf(RefusalLog &refusals, std::string_view peer)
    : refusals(refusals), peer(peer), outer_(library_messages) {
  library_messages = this;
}

LibraryMessagesOf::~LibraryMessagesOf() { library_messages = outer_; }

void write_log_to(int fd) {
  log_fd = fd;
  g_log_set_writer_func(write_line, nullptr, nullptr);
}

void flush_log() {
  MutexLock hold(buffers().lock);
  for (ThreadLines *lines : buffers().all) lines->flush();
}

}  // namespace wsuh::onvif
