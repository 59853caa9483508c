/* SPDX-License-Identifier: MIT */
// The file-system model of the crash explorer: a directory tree as data, the changes a
// recorded call makes to it, and a file system those changes are applied to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/crash/recorder.h"

namespace wsuh::crash {

struct FileImage {
  std::string data;
  unsigned mode = 0;
  bool operator==(const FileImage &) const = default;
};

// Directories and files by path relative to the tree's root ("etc/ws/security/ws_users").
struct Tree {
  std::set<std::string> directories;
  std::map<std::string, FileImage> files;

  // The real tree below `root`.
  static Tree read(const std::string &root);
  // Creates the directories and files below `root`, an empty directory.
  void lay_out(const std::string &root) const;
  // Equal trees have equal fingerprints.
  std::uint64_t fingerprint() const;
  bool operator==(const Tree &) const = default;
};

std::string parent_of(const std::string &path);
bool lies_under(const std::string &path, const std::string &directory);
// The bytes of a real file ("" when it cannot be read).
std::string read_whole_file(const std::string &path);
// A mode as reports show it: "0640".
std::string octal(unsigned mode);

// One change that a file system makes durable whole or not at all, or a barrier (the
// syncs). A write is cut at sector boundaries: a disk writes a sector whole, and the
// sectors of one write reach it in any order.
struct Op {
  enum class Kind {
    create,          // path: a new name for `inode`
    write,           // inode, offset, data
    truncate,        // inode, size (grow_only: an allocation, which never shrinks)
    rename,          // path -> to, the name of `inode`
    unlink,          // path
    chmod,           // inode, mode
    mkdir,           // path
    rmdir,           // path
    sync_file,       // inode: data and attributes
    sync_data,       // inode: data
    sync_directory,  // path: the names in that directory
    sync_all,
  };
  explicit Op(Kind kind) : kind(kind) {}

  Kind kind;
  std::size_t call = 0;  // the recorded call it comes from
  int inode = -1;
  std::string path;
  std::string to;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool grow_only = false;
  std::string data;
  unsigned mode = 0;

  bool is_barrier() const { return kind >= Kind::sync_file; }
};

// The recorded calls as changes to the tree they started from.
struct Trace {
  std::vector<std::string> calls;  // each call as reports show it
  std::vector<Op> ops;
  std::map<int, unsigned> creation_modes;  // of the files the calls created
  std::vector<bool> volatile_ops;          // changes in a directory that a boot empties
};

struct ModelOptions {
  std::uint64_t sector = 512;
  // Directories whose files a boot removes (the device's run-time directory).
  std::vector<std::string> volatile_directories;
};

// The trace of `events` over `before`; a text saying why not when a call is one the
// model does not follow.
struct TraceResult {
  std::optional<Trace> trace;
  std::string error;
};
TraceResult build_trace(const Tree &before, const std::vector<Event> &events, const ModelOptions &options);

// A file system that changes are applied to, starting from a tree. Files are inodes with
// names, so that a rename or a lost name behaves as on disk.
class FileSystem {
 public:
  explicit FileSystem(const Tree &before);

  void apply(const Op &op, const Trace &trace);
  // The inode a name stands for, or -1.
  int inode_of(const std::string &path) const;
  bool has_directory(const std::string &path) const { return directories_.count(path) != 0; }
  // What a boot does to a run-time directory: its files are gone.
  void empty_directory(const std::string &directory);
  Tree tree() const;

 private:
  FileImage &inode(int id, const Trace &trace);

  std::set<std::string> directories_;
  std::map<std::string, int> names_;
  std::map<int, FileImage> inodes_;
};

}  // namespace wsuh::crash
