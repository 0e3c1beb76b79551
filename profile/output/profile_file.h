// Profile files: a profile's file is opened when its profile starts, so that a name that cannot
// be used fails before the work, and written once the profile is complete. What the file is then
// decides how the profile goes into it:
// - a regular file still under the name it was opened by (same device and inode) is replaced
//   whole: the stream goes to a new file beside it (without a name while it is written, where the
//   file system allows), which takes the old file's mode, owner and group and is renamed over it.
//   A reader, or another run writing the same name, meets a whole profile, never a part or a mix.
//   A file that lost its last name meanwhile (removed, or replaced by another run) is given the
//   name again; where that cannot be (its directory gone, the name now a directory) the write
//   fails rather than go into a file no one can reach.
// - the same file as standard output or standard error, or a name for another of the process's
//   descriptors (/dev/fd/3), is written through that descriptor at its position, never renamed
//   over: an appending stream keeps what it had.
// - anything else is written through the descriptor opened at the start: a name that now names
//   another file, a pipe, a FIFO, a device, a socket, the file on standard input.
// - where no replacement can be made (a bind-mounted file, a sticky directory, another file
//   system, no room or permission for a file beside it, an owner or group the runner cannot give
//   a new file), the regular file is written over through its descriptor: its room is reserved
//   first, so that a failure leaves the old profile as it was (see OverwriteWithStream).
// Nothing is truncated or written before the profile is. SIGPIPE is held off while writing: a
// reader that has gone is a failed write, not the end of the process.
//
// Every write, reservation and cut the profiling layer makes to a file is made here, with
// support/io.h's WriteAll; pprof/ only makes the bytes.
//
// Not for signal handlers: allocates. One object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>

namespace profile {

class ProfileFile {
 public:
  ProfileFile() = default;  // no file: ok() is false and error() empty

  // Opens `name` write-only, following symbolic links, creating it (mode 0666 before the umask)
  // where missing and truncating nothing. A FIFO that no process reads yet is opened when the
  // profile is written. On failure ok() is false and error() is "open NAME: reason".
  explicit ProfileFile(const std::string& name);

  ProfileFile(ProfileFile&& other) noexcept;
  ProfileFile& operator=(ProfileFile&& other) noexcept;
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;
  ~ProfileFile();  // closes the file without writing

  bool ok() const { return kind_ != Kind::kNone; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Whether `other` names this file now, by any path (a link, a hard link, "./x"). A character
  // device (/dev/null, a terminal) holds no file to spoil and never counts as one.
  bool IsNamedBy(const std::string& other) const;

  // Removes the file when this object created it and it is still there under its name: for a
  // run that ends before its work.
  void RemoveIfCreated();

  // Writes `profile` (an encoded message) as one gzip stream (level 1) as the header says, then
  // closes the file. Returns "" or the line to report: "write NAME: reason" or "close NAME: reason".
  // Once called, the object holds no file.
  std::string Write(const std::string& profile);

 private:
  enum class Kind {
    kNone,     // not open
    kReplace,  // a regular file, replaced if still under its name
    kThrough,  // written through fd_ from its start (a regular file) or position
    kStream,   // a duplicate of a descriptor given (1, 2, /dev/fd/N): written at its position, nothing cut
    kFifo,     // a FIFO no process read at the start: opened again when written
  };

  std::string WriteStream(const std::string& gz);
  void Close();

  std::string name_;
  std::string error_;
  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  dev_t dev_ = 0;  // the file opened at the start
  ino_t ino_ = 0;
  bool created_ = false;
  std::string resolved_;  // kReplace: the file's own path, symbolic links resolved at the start
};

// The regular file on `fd` made to hold exactly `gz` from its start, reserving the room first
// (the file size limit, fallocate): a write that cannot fit fails before a byte of the old content
// is written over. Only where the file system cannot reserve room, or the disk fails part-way,
// does a failure leave the file empty: never part of a stream. Returns "" or the system's reason.
std::string OverwriteWithStream(int fd, const std::string& gz);

}  // namespace profile
