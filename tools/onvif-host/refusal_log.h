/* SPDX-License-Identifier: MIT */
// The log of what the host refuses, at most kLinesPerSecond lines a second for each kind
// of refusal from each peer, and then one with the count: a flood of refused requests
// costs the log a few lines a second, not a line a request, while the refusals of an
// honest client's mistakes all show. Any thread may refuse; whoever owns it calls flush()
// about once a second while it tracks anything (the host's accepting thread does).
#pragma once

#include <glib.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace wsuh::onvif {

class RefusalLog {
 public:
  static constexpr guint64 kLinesPerSecond = 5;

  RefusalLog() = default;
  ~RefusalLog();
  RefusalLog(const RefusalLog &) = delete;
  RefusalLog &operator=(const RefusalLog &) = delete;

  // Logs `line` (printable already) unless kLinesPerSecond refusals of this kind from this
  // peer were logged in the second that began with the first of them; then counts it, for
  // one line with the count once that second is over. `kind` names the refusal without
  // anything the client chose.
  // now: g_get_monotonic_time().
  void refused(std::string_view peer, std::string_view kind, const std::string &line,
               gint64 now);
  // The same for a line its caller writes itself: true when it is to be written now.
  // The count of a second that is over comes in `summary` (empty: none), for the caller
  // to write before it: the log's own writer calls this, and must not log from inside.
  bool admit(std::string_view peer, std::string_view kind, gint64 now, std::string &summary);

  // Logs the counts of the seconds that are over by `now` and forgets the peers that went
  // quiet.
  void flush(gint64 now);

  std::size_t tracked() const { return tracked_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    gint64 since;   // when the second began
    guint64 lines;  // refusals logged since
    guint64 more;   // refusals counted, not logged, since
  };
  using Key = std::pair<std::string, std::string>;  // peer, kind

  static std::string summary_of(const Key &key, const Entry &entry);
  static void summarise(const Key &key, const Entry &entry);

  GMutex lock_{};  // over the entries
  std::map<Key, Entry> entries_;
  std::atomic<std::size_t> tracked_{0};
};

}  // namespace wsuh::onvif
