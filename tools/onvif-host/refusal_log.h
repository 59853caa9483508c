/* SPDX-License-Identifier: MIT */
// The log of what the host refuses, at most kLinesPerSecond lines a second for each kind
// of refusal from each peer, and then one with the count: a flood of refused requests
// costs the log a few lines a second, not a line a request, while the refusals of an
// honest client's mistakes all show.
#pragma once

#include <glib.h>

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

  // Logs the counts of the seconds that are over by `now` and forgets the peers that went
  // quiet; a timer of the default main context calls it every second while any is known.
  void flush(gint64 now);

  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    gint64 since;   // when the second began
    guint64 lines;  // refusals logged since
    guint64 more;   // refusals counted, not logged, since
  };
  using Key = std::pair<std::string, std::string>;  // peer, kind

  static void summarise(const Key &key, const Entry &entry);
  static gboolean on_timer(gpointer self);
  void start_timer();

  std::map<Key, Entry> entries_;
  guint timer_ = 0;
};

}  // namespace wsuh::onvif
