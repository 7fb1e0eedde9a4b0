// FileWriter: the output file under every recording writer (PCAPNG, rtpdump,
// JSON lines), and the contract those writers share.
//
// Two ways of writing, chosen when the file is created:
//   - WriteThrough: each Write reaches the file with one write(2) before it
//     returns, so a process killed at any moment leaves every completed
//     record in the file.
//   - Gathered: writes collect in a 256 KiB buffer that goes out in one
//     write(2) when full; Flush and Close write the rest. Where a system call
//     per packet would set the pace: capture files read at full speed, and
//     live recordings, which flush whenever the socket runs empty.
//
// Every failure of write(2) is returned. A failed write never leaves part of a
// record behind in a regular file: the file is cut back to the end of the last
// whole write, so it stays readable, and in gathered mode the unwritten bytes
// stay buffered for the next Flush.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/packet.hpp"

namespace kvor::core {

enum class WriteMode : uint8_t { WriteThrough, Gathered };

class FileWriter {
 public:
  static constexpr size_t kGatherBytes = 256 * 1024;

  // Creates path, or truncates an existing file (permission bits 0666 under
  // the process's creation mask). Errors: "open <path>: <reason>".
  static Result<std::unique_ptr<FileWriter>> Create(const std::string& path, WriteMode mode);
  // A file that takes path's place only once it is complete: the bytes go to
  // a new file beside path (in the same directory, so the rename is atomic)
  // that Commit renames over path; without Commit it is removed, and a file
  // that was at path before stays untouched. Where path is a symbolic link,
  // the file it points to is replaced and the link kept. A path that exists
  // and is no regular file (a FIFO, a device) is written directly, as by
  // Create. Errors name path: "open <path>: <reason>".
  static Result<std::unique_ptr<FileWriter>> CreateReplacing(const std::string& path, WriteMode mode);

  ~FileWriter();  // closes; errors are lost, call Close to see them
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends bytes, which the caller treats as one whole record. Errors:
  // "write <path>: <reason>"; after an error nothing of these bytes is in the
  // file (a regular file is cut back) and, in gathered mode, nothing of them
  // is buffered either.
  Status Write(std::span<const uint8_t> bytes);
  // Overwrites bytes already written at offset (from the start of the file),
  // wherever they are now: on disk, in the buffer, or split between the two.
  // The range must lie inside what was written. Errors: "write <path>: <reason>".
  Status WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  // Writes out what is buffered.
  Status Flush();
  // Flushes and closes. A second call does nothing and returns no error.
  Status Close();
  // Close, then, for a file made by CreateReplacing, the rename over its
  // path. Errors: those of Close, "rename <path>: <reason>".
  Status Commit();

  WriteMode Mode() const { return mode_; }
  // Bytes written so far, on disk and buffered.
  uint64_t Size() const { return onDisk_ + pending_.size(); }
  const std::string& Path() const { return path_; }

 private:
  FileWriter(std::string path, FD fd, WriteMode mode);
  // Writes bytes at the end of what is on disk, looping over short writes.
  Status writeOut(std::span<const uint8_t> bytes);
  Error writeError(int err) const;

  std::string path_;
  // CreateReplacing: the file written, and the path Commit renames it to.
  std::string temp_;
  std::string target_;
  FD fd_;
  WriteMode mode_;
  bool regular_ = false;  // a regular file: can be cut back after a failure
  uint64_t onDisk_ = 0;   // bytes that reached the file
  std::vector<uint8_t> pending_;
};

// What the record command hands each datagram to: a recording file.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // Writes one datagram with its time and addresses.
  virtual Status WritePacket(const Packet& pkt) = 0;
  // Writes out anything gathered (nothing to do in write-through mode).
  virtual Status Flush() = 0;
  // Flushes and closes the file; a second call returns no error.
  virtual Status Close() = 0;
};

}  // namespace kvor::core
