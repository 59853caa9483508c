// SPDX-License-Identifier: MIT
#include "tests/crash/fs_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace wsuh::crash {
namespace {

namespace fs = std::filesystem;
using Kind = Op::Kind;

// A 64-bit FNV-1a hash over a sequence of fields. Each field is closed with a separator, so that
// "ab" followed by "c" does not feed the same bytes as "a" followed by "bc". It serves to find
// equal trees within a run and is no proof of equality.
class Fingerprint {
 public:
  void add(std::string_view bytes) {
    for (const char byte : bytes) {
      // Without the cast a negative char would be sign-extended and change the upper bits of the
      // hash too.
      hash_ ^= static_cast<unsigned char>(byte);
      hash_ *= 0x100000001b3ull;
    }
    add_separator();
  }
  void add(std::uint64_t number) { add(std::to_string(number)); }
  std::uint64_t value() const { return hash_; }

 private:
  void add_separator() {
    hash_ ^= 0xff;
    hash_ *= 0x100000001b3ull;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

std::string open_flags(int flags) {
  // The access mode is a field of its own and O_RDONLY is zero, so it has to be compared under the
  // mask and cannot be tested as a bit.
  std::string text = (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY" : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR";
  // Compares with the whole flag because a flag may consist of several bits, some of them shared
  // with another.
  for (const auto &[flag, name] : {std::pair{O_CREAT, "O_CREAT"}, {O_EXCL, "O_EXCL"}, {O_TRUNC, "O_TRUNC"},
                                   {O_APPEND, "O_APPEND"}, {O_CLOEXEC, "O_CLOEXEC"}, {O_DIRECTORY, "O_DIRECTORY"}})
    if ((flags & flag) == flag) text += std::string("|") + name;
  return text;
}

// The call as reports show it; file names are those the call used.
std::string describe(const Event &event) {
  // The empty path is shown as a dot. The conditional makes a temporary string, which the
  // reference keeps alive to the end of the function.
  const std::string &name = event.path.empty() ? std::string(".") : event.path;
  switch (event.kind) {
    case Event::Kind::open:
      return event.call + "(" + name + ", " + open_flags(event.flags) +
             ((event.flags & O_CREAT) != 0 ? ", mode " + octal(event.mode) : "") + ")";
    case Event::Kind::write:
      return event.call + "(" + name + ", " + std::to_string(event.length) + " bytes at " +
             std::to_string(event.offset) + ")";
    case Event::Kind::truncate:
      return event.call + "(" + name + ", " + std::to_string(event.length) + ")";
    case Event::Kind::allocate:
      return event.call + "(" + name + ", " + std::to_string(event.offset) + ", " + std::to_string(event.length) + ")";
    case Event::Kind::rename:
      return event.call + "(" + name + ", " + event.to + ")";
    case Event::Kind::chmod:
    case Event::Kind::mkdir:
      return event.call + "(" + name + ", " + octal(event.mode) + ")";
    default:
      return event.call + "(" + name + (event.to.empty() ? "" : ", " + event.to) + ")";
  }
}

// What a descriptor of the trace stands for.
struct Handle {
  bool directory = false;
  std::string path;  // directories
  int inode = -1;    // files
};

// Turns recorded calls into the operations of the model. Each event is resolved against `live_`,
// the file system as it stands after the events before it, because a path may mean another file
// after a rename. Events must be added in the order they were made, and take() comes last. The
// options are held by reference and must outlive the builder.
class TraceBuilder {
 public:
  // FileSystem numbers the files of `before` from 0, so new files go on from their count: with
  // three files there, the first one created is inode 3.
  TraceBuilder(const Tree &before, const ModelOptions &options)
      : options_(options), live_(before), next_inode_(static_cast<int>(before.files.size())) {
    for (const auto &[path, file] : before.files)
      if (!is_volatile(path)) lasting_inodes_.insert(live_.inode_of(path));
  }

  // Returns an empty string when the event was followed, or else the reason it was not. Each event
  // takes a place in the call list, even one that yields no operation, so `call_` is a valid index
  // into it.
  std::string add(const Event &event) {
    call_ = trace_.calls.size();
    trace_.calls.push_back(describe(event));
    switch (event.kind) {
      case Event::Kind::open:
        return open(event);
      case Event::Kind::write:
        return write(event);
      case Event::Kind::truncate:
      case Event::Kind::allocate:
        return resize(event);
      case Event::Kind::sync:
      case Event::Kind::data_sync:
        return sync(event);
      case Event::Kind::sync_all:
        emit(Op(Kind::sync_all));
        return "";
      case Event::Kind::rename:
        return name_change(event, Kind::rename);
      case Event::Kind::unlink:
        return name_change(event, Kind::unlink);
      case Event::Kind::chmod:
        return chmod(event);
      case Event::Kind::mkdir:
      case Event::Kind::rmdir: {
        Op op{event.kind == Event::Kind::mkdir ? Kind::mkdir : Kind::rmdir};
        op.path = event.path;
        emit(op);
        return "";
      }
      case Event::Kind::unknown:
        break;
    }
    return "the crash model does not follow " + trace_.calls.back();
  }

  // The trace, each change marked volatile when a boot undoes it: a change of names in a
  // run-time directory, or of a file that never had a name outside one.
  Trace take() {
    for (const Op &op : trace_.ops) {
      bool lost_at_boot = false;
      switch (op.kind) {
        case Kind::write:
        case Kind::truncate:
        case Kind::chmod:
        case Kind::sync_file:
        case Kind::sync_data:
          // Decided only once the whole trace is known: a file written in a run-time directory and
          // later renamed out of it is a lasting one, and its earlier writes count as well.
          lost_at_boot = lasting_inodes_.count(op.inode) == 0;
          break;
        case Kind::sync_all:
          break;
        default:
          // A rename is undone by a boot only when both names lie in run-time directories; moving
          // a file in or out also changes a directory that lasts.
          lost_at_boot = is_volatile(op.path) && (op.to.empty() || is_volatile(op.to));
          break;
      }
      trace_.volatile_ops.push_back(lost_at_boot);
    }
    return std::move(trace_);
  }

 private:
  bool is_volatile(const std::string &path) const {
    return std::any_of(options_.volatile_directories.begin(), options_.volatile_directories.end(),
                       [&](const std::string &directory) { return lies_under(path, directory); });
  }

  // Every operation goes through here, so that `live_` and the trace stay in step. It is applied
  // before it is moved into the trace.
  void emit(Op op) {
    op.call = call_;
    if (op.kind == Kind::create && !is_volatile(op.path)) lasting_inodes_.insert(op.inode);
    if (op.kind == Kind::rename && !is_volatile(op.to)) lasting_inodes_.insert(op.inode);
    live_.apply(op, trace_);
    trace_.ops.push_back(std::move(op));
  }

  // The inode an event's handle stands for, or -1 (a directory, or no open of it seen).
  int file_inode(const Event &event) const {
    // An event made through a descriptor is looked up by that descriptor alone. Only one with a
    // negative handle, which names its file by path, falls back on the names as they stand now.
    const auto handle = handles_.find(event.handle);
    if (handle != handles_.end()) return handle->second.directory ? -1 : handle->second.inode;
    return event.handle < 0 ? live_.inode_of(event.path) : -1;
  }

  std::string open(const Event &event) {
    if (event.directory) {
      // Overwrites the entry of an earlier open, as descriptor numbers are used again after a
      // close.
      handles_[event.handle] = {true, event.path, -1};
      return "";
    }
    // The path is resolved once, here. Later writes and syncs through the descriptor reach this
    // inode even if the file has been renamed or unlinked since.
    int inode = live_.inode_of(event.path);
    if (inode < 0) {
      inode = next_inode_++;
      // Has to be set before emit(), which applies the creation and takes the mode of the new
      // inode from this table.
      trace_.creation_modes[inode] = event.mode;
      Op op{Kind::create};
      op.path = event.path;
      op.inode = inode;
      emit(op);
    } else if ((event.flags & O_TRUNC) != 0) {
      Op op{Kind::truncate};
      op.inode = inode;
      emit(op);
    }
    handles_[event.handle] = {false, "", inode};
    return "";
  }

  std::string write(const Event &event) {
    const int inode = file_inode(event);
    if (inode < 0) return "a write to a file the trace never opened: " + trace_.calls.back();
    const std::uint64_t end = event.offset + event.data.size();
    // Cuts the write at sector boundaries, so that each sector can be lost or kept alone. With
    // sectors of 512, 600 bytes at offset 500 become 500-512, 512-1024 and 1024-1100. The sector
    // size must not be zero; an empty write yields no operation.
    for (std::uint64_t at = event.offset; at < end;) {
      const std::uint64_t next = std::min(end, (at / options_.sector + 1) * options_.sector);
      Op op{Kind::write};
      op.inode = inode;
      op.offset = at;
      op.data = event.data.substr(at - event.offset, next - at);
      emit(op);
      at = next;
    }
    return "";
  }

  std::string resize(const Event &event) {
    const int inode = file_inode(event);
    if (inode < 0) return "a size change of a file the trace never opened: " + trace_.calls.back();
    Op op{Kind::truncate};
    op.inode = inode;
    op.grow_only = event.kind == Event::Kind::allocate;
    // An allocation names a range and the file must reach its end: offset 100 and length 50 ask
    // for at least 150 bytes. A truncation gives the exact size.
    op.size = op.grow_only ? event.offset + event.length : event.length;
    emit(op);
    return "";
  }

  std::string sync(const Event &event) {
    const auto handle = handles_.find(event.handle);
    if (handle == handles_.end()) return "a sync of a file the trace never opened: " + trace_.calls.back();
    // Directories have no inode in the model, so this sync is tied to the path the directory was
    // opened by, which directories_synced() compares with the parents of the changed names.
    if (handle->second.directory) {
      Op op{Kind::sync_directory};
      op.path = handle->second.path;
      emit(op);
      return "";
    }
    Op op{event.kind == Event::Kind::sync ? Kind::sync_file : Kind::sync_data};
    op.inode = handle->second.inode;
    emit(op);
    return "";
  }

  // A rename or an unlink: a change of a file's name.
  std::string name_change(const Event &event, Kind kind) {
    // Only files have entries in the name table, so renaming a directory ends in this error.
    const int inode = live_.inode_of(event.path);
    if (inode < 0) return "a change of a name the model does not know (a directory?): " + trace_.calls.back();
    Op op{kind};
    op.path = event.path;
    op.to = event.to;
    op.inode = inode;
    emit(op);
    return "";
  }

  std::string chmod(const Event &event) {
    const int inode = file_inode(event);
    if (inode < 0) {
      // The modes of directories are not part of the model.
      if (event.directory || live_.has_directory(event.path)) return "";
      return "a mode change of a file the trace does not know: " + trace_.calls.back();
    }
    Op op{Kind::chmod};
    op.inode = inode;
    op.mode = event.mode;
    emit(op);
    return "";
  }

  const ModelOptions &options_;
  FileSystem live_;
  Trace trace_;
  // Nothing is removed from here; an entry lasts until an open returns the same number.
  std::map<int, Handle> handles_;
  std::set<int> lasting_inodes_;  // files that had a name outside the run-time directories
  int next_inode_;
  std::size_t call_ = 0;
};

}  // namespace

Tree Tree::read(const std::string &root) {
  Tree tree;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    // Paths are kept relative to the root, so trees read from different places can be compared and
    // laid out elsewhere.
    const std::string path = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree.directories.insert(path);
    } else if (entry.is_regular_file()) {
      struct stat info {};
      stat(entry.path().c_str(), &info);
      // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
      tree.files[path] = {read_whole_file(entry.path()), static_cast<unsigned>(info.st_mode & 07777)};
    }
  }
  return tree;
}

void Tree::lay_out(const std::string &root) const {
  // Directories come first because opening a file for writing does not make its parents.
  for (const std::string &directory : directories) fs::create_directories(fs::path(root) / directory);
  for (const auto &[path, file] : files) {
    const fs::path full = fs::path(root) / path;
    std::ofstream(full, std::ios::binary | std::ios::trunc) << file.data;
    // Set after the data is written: the mode may deny writing to the owner, and setting it
    // explicitly keeps the umask from narrowing it.
    fs::permissions(full, static_cast<fs::perms>(file.mode));
  }
}

std::uint64_t Tree::fingerprint() const {
  Fingerprint print;
  for (const std::string &directory : directories) print.add(directory);
  print.add("files");
  for (const auto &[path, file] : files) {
    print.add(path);
    print.add(file.mode);
    print.add(file.data);
  }
  return print.value();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string octal(unsigned mode) {
  std::ostringstream text;
  text << '0' << std::oct << mode;
  return text.str();
}

// "etc/ws/users" gives "etc/ws"; a name without a slash gives the empty string, which stands for
// the root.
std::string parent_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The slash after the prefix is what counts: "var/run/x" lies under "var/run", but "var/runner"
// does not, nor does "var/run" itself.
bool lies_under(const std::string &path, const std::string &directory) {
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

TraceResult build_trace(const Tree &before, const std::vector<Event> &events, const ModelOptions &options) {
  TraceBuilder builder(before, options);
  for (const Event &event : events) {
    if (std::string error = builder.add(event); !error.empty()) return {std::nullopt, error};
  }
  return {builder.take(), ""};
}

// Numbers the files in the order `before` lists them. Every replay from the same tree therefore
// gives a file the same number as the TraceBuilder did, and the inodes stored in the operations
// depend on that.
FileSystem::FileSystem(const Tree &before) : directories_(before.directories) {
  int next = 0;
  for (const auto &[path, file] : before.files) {
    names_[path] = next;
    inodes_[next++] = file;
  }
}

FileImage &FileSystem::inode(int id, const Trace &trace) {
  const auto found = inodes_.find(id);
  if (found != inodes_.end()) return found->second;
  // A file whose creation did not reach the disk still has the mode it was made with.
  const auto mode = trace.creation_modes.find(id);
  return inodes_[id] = {"", mode == trace.creation_modes.end() ? 0u : mode->second};
}

void FileSystem::apply(const Op &op, const Trace &trace) {
  switch (op.kind) {
    case Kind::create:
      // Makes the inode before a name points to it; tree() relies on each name having one.
      inode(op.inode, trace);
      names_[op.path] = op.inode;
      break;
    case Kind::write: {
      std::string &data = inode(op.inode, trace).data;
      // Fills a gap with zeros. If the sector 0-512 was lost and 512-1024 was kept, the file is
      // 1024 bytes long and its first half is zeros.
      if (data.size() < op.offset + op.data.size()) data.resize(op.offset + op.data.size(), '\0');
      data.replace(op.offset, op.data.size(), op.data);
      break;
    }
    case Kind::truncate: {
      std::string &data = inode(op.inode, trace).data;
      if (!op.grow_only || data.size() < op.size) data.resize(op.size, '\0');
      break;
    }
    case Kind::rename: {
      inode(op.inode, trace);
      const auto from = names_.find(op.path);
      // When earlier changes were lost the old name may be missing or belong to another file, so
      // it is removed only if it still stands for this inode. The new name replaces whatever held
      // it.
      if (from != names_.end() && from->second == op.inode) names_.erase(from);
      names_[op.to] = op.inode;
      break;
    }
    case Kind::unlink: {
      // Takes away the name alone. The inode stays, since later writes through an open descriptor
      // may still refer to it.
      const auto name = names_.find(op.path);
      if (name != names_.end() && name->second == op.inode) names_.erase(name);
      break;
    }
    case Kind::chmod:
      inode(op.inode, trace).mode = op.mode;
      break;
    case Kind::mkdir:
      directories_.insert(op.path);
      break;
    case Kind::rmdir:
      directories_.erase(op.path);
      break;
    default:
      break;  // barriers change nothing
  }
}

int FileSystem::inode_of(const std::string &path) const {
  const auto name = names_.find(path);
  return name == names_.end() ? -1 : name->second;
}

void FileSystem::empty_directory(const std::string &directory) {
  // Directories below it are kept; only the names of files go.
  std::erase_if(names_, [&](const auto &name) { return lies_under(name.first, directory); });
}

Tree FileSystem::tree() const {
  Tree tree;
  tree.directories = directories_;
  for (const auto &[path, id] : names_) {
    const std::string parent = parent_of(path);
    // Covers a lost mkdir whose files were kept. Files directly in the root have an empty parent
    // and always stay. An inode without a name does not appear in the tree at all.
    if (!parent.empty() && directories_.count(parent) == 0) continue;  // its directory was lost
    tree.files[path] = inodes_.at(id);
  }
  return tree;
}

}  // namespace wsuh::crash
