// FileReader: the buffered input of the capture-file readers, over a file, a
// pipe or a terminal.
//
// Readers parse records in place: Fill(n) makes at least n bytes available at
// the cursor (fewer only when the input ends first) and returns a view of
// everything buffered from the cursor on; Consume moves the cursor past a
// record once it is whole. A view points into the read buffer and stays valid
// until the next Fill; a packet that keeps Owner() keeps those bytes valid for
// as long as it lives (bytes handed out are never overwritten: a buffer still
// shared is replaced, not compacted).
//
// A regular file is read in large blocks. A large one (four blocks or more)
// is read ahead on a thread of its own: while the records of one block are
// parsed, the next blocks are copied in on the other core, so reading costs
// the parsing thread nothing but the hand-over. A pipe, socket or terminal
// (standard input fed by `tcpdump -U -w -`) is read as data arrives: Fill
// returns as soon as n bytes are there, never waiting for the buffer to fill,
// so a record is delivered when its last byte arrives. While it waits it looks
// at the context every 100 ms at most and returns the context's error once the
// context is done; nothing is consumed then, so a reader that consumes only
// whole records can call again and go on where it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"

namespace kvor::capture {

// The read buffer of a capture file: large reads, few system calls.
inline constexpr size_t kDefaultReadBuffer = size_t{1} << 20;

class ReadAhead;

// How a regular file is read ahead. By default a file of four read buffers or
// more (with buffers of 64 KiB or more) is read in blocks of four buffers, each
// after a head room that takes the unread end of the block before, so a record
// across two blocks costs a copy of that end; a longer end (a large PCAPNG
// block) is joined in a buffer of its own. Tests and fuzzing give a small
// Block (any file is then read ahead) and HeadRoom to reach both ways.
struct ReadAheadShape {
  size_t Block = 0;  // bytes a block; 0: the default above
  // The longest classic record and its header, rounded up.
  size_t HeadRoom = 264 * 1024;
};

class FileReader {
 public:
  FileReader();
  ~FileReader();
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  // name says what the input is in errors (the path, or "stdin"). bufferSize
  // is the read buffer; a record larger than it still fits (the buffer grows).
  FileReader(core::FD fd, std::string name, size_t bufferSize = kDefaultReadBuffer,
             ReadAheadShape shape = {});

  // Buffers at least n bytes at the cursor, fewer only when the input ends
  // first, and returns a view of everything buffered from the cursor on.
  core::Result<std::span<const uint8_t>> Fill(size_t n, const core::Context& ctx) {
    if (Has(n)) return std::span<const uint8_t>(buf_.get() + pos_, end_ - pos_);
    return refill(n, ctx);
  }
  // What is buffered at the cursor, without reading more.
  std::span<const uint8_t> Buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
  // Moves the cursor n bytes on (at most to the end of what is buffered).
  void Consume(size_t n) {
    const size_t step = std::min(n, end_ - pos_);
    pos_ += step;
    offset_ += step;
  }
  // True when Fill(n) would not read: n bytes are buffered, or the input has ended.
  bool Has(size_t n) const { return end_ - pos_ >= n || eof_; }
  // The buffer that views returned by Fill point into.
  std::shared_ptr<uint8_t[]> Owner() const { return buf_; }
  const std::shared_ptr<uint8_t[]>& BufferRef() const { return buf_; }

  const std::string& Name() const { return name_; }
  // The identity of the input (device and inode), as opened; none when it
  // could not be told.
  const std::optional<core::FileID>& Identity() const { return id_; }
  // Bytes consumed from the start of the input.
  uint64_t Offset() const { return offset_; }
  // The size of a regular file when it was opened; none for a pipe or device.
  std::optional<uint64_t> FileSize() const { return fileSize_; }

  // Closes the descriptor and drops what is buffered, so later reads fail.
  core::Status Close();

 private:
  core::Result<std::span<const uint8_t>> refill(size_t n, const core::Context& ctx);
  core::Status takeAhead(size_t n);

  core::FD fd_;
  std::string name_;
  size_t bufferSize_ = kDefaultReadBuffer;
  bool streaming_ = false;  // a pipe, socket or terminal: reads wait for data as it arrives
  std::shared_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  uint64_t offset_ = 0;
  std::optional<core::FileID> id_;
  std::optional<uint64_t> fileSize_;
  // Last, so that it stops before the descriptor it reads is closed.
  std::unique_ptr<ReadAhead> ahead_;
};

// The end-of-input error of an exact read that found n bytes of more: ErrEOF
// when there were none, ErrUnexpectedEOF when some.
inline core::Error ShortRead(size_t n) {
  return n == 0 ? core::Error(core::ErrEOF) : core::Error(core::ErrUnexpectedEOF);
}

// Opens path for reading. Error: "failed to open file: open <path>: <reason>".
core::Result<FileReader> OpenFileReader(const std::string& path, size_t bufferSize = kDefaultReadBuffer,
                                        ReadAheadShape shape = {});

// err with the input's name in front ("x.pcap: empty file"), keeping its
// identity; unchanged when its message names the input already ("failed to
// open file: open x.pcap: ...").
core::Error NameInput(const std::string& name, const core::Error& err);

// A header that a stream reader could not read, as its reads report it from
// then on: named, and without identity, since no record follows that a run
// could skip to (a run ends with it instead of counting damaged records).
inline core::Error HeaderFailure(const std::string& name, const core::Error& err) {
  return core::Error(NameInput(name, err).message());
}

// A reader over a file, once it has read the file's header: a file never
// waits for data, so no context can cut that short. On failure the file is
// closed and the error names it.
template <typename Reader>
core::Result<std::unique_ptr<Reader>> WithHeaderRead(std::unique_ptr<Reader> reader,
                                                     const std::string& path) {
  core::Context whole;
  if (auto st = reader->ReadHeader(whole); !st) {
    (void)reader->Close();
    return core::Fail(NameInput(path, st.error()));
  }
  return reader;
}

}  // namespace kvor::capture
