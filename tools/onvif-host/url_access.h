/* SPDX-License-Identifier: MIT */
// Who may fetch the snapshot and stream paths: the URL policy file, as the library wrote
// it last, read again whenever the library says it changed.
#pragma once

#include <glib.h>

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsuh::onvif {

// The URL policy's groups, and where the host serves them.
inline constexpr std::string_view kSnapshotGroup = "http/onvif-cgi/jpg/image.cgi";
inline constexpr std::string_view kStreamGroup = "rtsp/onvif-media/media.amp";
inline constexpr char kSnapshotPath[] = "/onvif-cgi/jpg/image.cgi";
inline constexpr char kStreamPath[] = "/onvif-media/media.amp";

// Reloaded on whichever thread changed the policy while others ask.
class UrlAccess {
 public:
  // The URL policy file at `path`, as yet unread: it admits nobody.
  explicit UrlAccess(std::string path) : path_(std::move(path)) {}

  // Reads the URL policy file again; a missing or broken file admits nobody.
  void reload();

  // The group lists "*".
  bool everyone(std::string_view group) const;
  // The group lists "*" or the user's encoded name.
  bool admits(std::string_view group, const char *username) const;

  int reloads() const { return reloads_.load(); }

 private:
  bool everyone_locked(std::string_view group) const;

  std::string path_;
  mutable GMutex lock_{};  // over users_
  std::map<std::string, std::vector<std::string>, std::less<>> users_;
  std::atomic<int> reloads_{0};
};

}  // namespace wsuh::onvif
