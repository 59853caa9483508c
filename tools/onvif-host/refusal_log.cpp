// SPDX-License-Identifier: MIT
#include "tools/onvif-host/refusal_log.h"

#include "common/locks.h"

namespace wsuh::onvif {
namespace {

// Limits refusal lines per peer and kind, and counts the rest for a summary. refused() lets
// admit() decide under the lock and writes after it is released, the old summary before the new
// line. flush() reports and drops entries whose second is over.
constexpr GTimeSpan kSecond = G_TIME_SPAN_SECOND;

}  // namespace

RefusalLog::~RefusalLog() {
  // What was counted and not yet told is told as the host stops.
  for (const auto &[key, entry] : entries_)
    if (entry.more > 0) summarise(key, entry);
}

std::string RefusalLog::summary_of(const Key &key, const Entry &entry) {
  return key.first + ": " + std::to_string(entry.more) + " more in the last second: " + key.second;
}

void RefusalLog::summarise(const Key &key, const Entry &entry) {
  g_message("%s", summary_of(key, entry).c_str());
}

void RefusalLog::refused(std::string_view peer, std::string_view kind, const std::string &line,
                         gint64 now) {
  std::string summary;
  const bool log = admit(peer, kind, now, summary);
  if (!summary.empty()) g_message("%s", summary.c_str());
  if (log) g_message("%s", line.c_str());
}

bool RefusalLog::admit(std::string_view peer, std::string_view kind, gint64 now,
                       std::string &summary) {
  Key key{std::string(peer), std::string(kind)};
  bool log = false;
  {
    MutexLock lock(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) found = entries_.emplace(std::move(key), Entry{now, 0, 0}).first;
    Entry &entry = found->second;
    // The second starts at an entry's first refusal, not on a clock tick. Of 8 refusals within it,
    // 5 are logged and 3 counted; the next one after it brings the summary "3 more" and opens a
    // new second.
    if (now - entry.since >= kSecond) {
      if (entry.more > 0) summary = summary_of(found->first, entry);
      entry = Entry{now, 0, 0};
    }
    log = entry.lines < kLinesPerSecond;
    ++(log ? entry.lines : entry.more);
    // A copy for tracked(), which reads it without the lock.
    tracked_ = entries_.size();
  }
  return log;
}

void RefusalLog::flush(gint64 now) {
  MutexLock lock(lock_);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (now - entry->second.since < kSecond) {
      ++entry;
    } else if (entry->second.more > 0) {
      summarise(entry->first, entry->second);
      // Kept for one more second, then erased if still quiet.
      entry->second = Entry{now, 0, 0};
      ++entry;
    } else {
      entry = entries_.erase(entry);
    }
  }
  tracked_ = entries_.size();
}

}  // namespace wsuh::onvif
