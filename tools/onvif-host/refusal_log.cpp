// SPDX-License-Identifier: MIT
#include "tools/onvif-host/refusal_log.h"

namespace wsuh::onvif {
namespace {

constexpr GTimeSpan kSecond = G_TIME_SPAN_SECOND;

}  // namespace

RefusalLog::~RefusalLog() {
  if (timer_ != 0) g_source_remove(timer_);
  // What was counted and not yet told is told as the host stops.
  for (const auto &[key, entry] : entries_)
    if (entry.more > 0) summarise(key, entry);
}

void RefusalLog::summarise(const Key &key, const Entry &entry) {
  g_message("%s: %" G_GUINT64_FORMAT " more in the last second: %s", key.first.c_str(),
            entry.more, key.second.c_str());
}

void RefusalLog::refused(std::string_view peer, std::string_view kind, const std::string &line,
                         gint64 now) {
  Key key{std::string(peer), std::string(kind)};
  auto found = entries_.find(key);
  if (found == entries_.end()) found = entries_.emplace(std::move(key), Entry{now, 0, 0}).first;
  Entry &entry = found->second;
  if (now - entry.since >= kSecond) {
    if (entry.more > 0) summarise(found->first, entry);
    entry = Entry{now, 0, 0};
  }
  if (entry.lines < kLinesPerSecond) {
    ++entry.lines;
    g_message("%s", line.c_str());
  } else {
    ++entry.more;
  }
  start_timer();
}

void RefusalLog::flush(gint64 now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (now - entry->second.since < kSecond) {
      ++entry;
    } else if (entry->second.more > 0) {
      summarise(entry->first, entry->second);
      entry->second = Entry{now, 0, 0};
      ++entry;
    } else {
      entry = entries_.erase(entry);
    }
  }
}

void RefusalLog::start_timer() {
  if (timer_ == 0) timer_ = g_timeout_add(1000, on_timer, this);
}

gboolean RefusalLog::on_timer(gpointer self) {
  auto *log = static_cast<RefusalLog *>(self);
  log->flush(g_get_monotonic_time());
  if (!log->entries_.empty()) return G_SOURCE_CONTINUE;
  log->timer_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace wsuh::onvif
