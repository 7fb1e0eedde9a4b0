// The run loop: one place that runs a packet source into a consumer.
//
// Every command that reads packets (inspect, pipe, record, replay, relay,
// sdp) is a Consumer of Run. Run creates the source from its configuration
// (behind a PacedSource when pacing is asked for), starts it, and always
// closes it; it owns the run's context and the duration limit; it applies one
// read-error policy; and it hands each packet, already classified, to the
// consumer. Commands differ only in what they do with each packet, on each
// tick and at the end. Signals are the command's (pipeline/signals.hpp): a
// command runs with its SignalWatcher's context as the parent, which the
// first SIGINT or SIGTERM cancels.
//
// Read errors:
//   - end of input ends the run;
//   - a damaged record (bad length, cut record, timestamp out of range, frame
//     too short, a packet block naming an interface its section does not
//     describe, a damaged tunnel header) is counted in RunInfo::DamagedRecords
//     and skipped; a capture that ends inside a record also gets one warning
//     line naming the source and the record number;
//   - a frame without a UDP datagram (not IP, not UDP, a fragment, an unknown
//     link type, a tunnel's signalling) is counted in RunInfo::SkippedFrames and skipped;
//   - any other error (a socket or file error) is retried after a short pause;
//     kMaxConsecutiveFailures of them in a row, with no packet between, end the
//     run with that error instead of spinning.
// The run ends at the end of input, at the duration limit, or when the
// caller's context is done (on a signal, with the command's context); in each
// case the consumer's Finish runs, and writes the command's final output. A
// consumer error ends the run at once with that error, without Finish.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/source.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/packet.hpp"
#include "core/time.hpp"

namespace kvor::pipeline {

// Why reading stopped.
enum class StopReason : uint8_t {
  EndOfInput,  // the file ended
  Duration,    // the duration limit passed
  Signal,      // SIGINT or SIGTERM (the caller's context ended by the signal watcher)
  Cancelled,   // the caller's context ended otherwise
};

// What a run did, handed to Consumer::Finish and returned by Run.
struct RunInfo {
  std::string SourceAddress;    // the source's Address()
  uint64_t Packets = 0;         // datagrams handed to the consumer
  uint64_t DamagedRecords = 0;  // damaged records skipped
  uint64_t SkippedFrames = 0;   // frames that carried no UDP datagram
  // Frames the kernel dropped (Source::CaptureDrops, taken when reading
  // ended); none for sources that cannot tell.
  std::optional<uint64_t> CaptureDrops;
  StopReason Reason = StopReason::EndOfInput;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  // The source has started; the first packet has not been read yet. The
  // source stays valid until Finish returns (a consumer may ask it for its
  // figures, such as capture drops, on a tick).
  virtual core::Status Started(const capture::Source& /*source*/) { return {}; }
  // One datagram. The bytes stay valid while pkt.Owner is held.
  virtual core::Status Consume(const core::Packet& pkt) = 0;
  // Every Options::TickInterval while the run lasts, also while no packet
  // arrives (a blocked read wakes for it). Missed ticks are not made up.
  virtual core::Status Tick() { return {}; }
  // Reading has ended normally; the command's final output goes here.
  virtual core::Status Finish(const RunInfo& /*info*/) { return {}; }
};

struct Options {
  capture::SourceConfig Source;
  core::Duration Duration{0};      // run time limit; 0 or less: none
  core::Duration TickInterval{0};  // period of Consumer::Tick; 0 or less: no ticks
  bool Pace = false;               // deliver file packets at their recorded spacing
  double Speed = 1.0;              // pacing speed multiplier (0 acts as 1)
};

// Consecutive source failures (not damaged records) that end a run.
inline constexpr int kMaxConsecutiveFailures = 10;

// Errors that happen after the source started (a failing source, a consumer
// that cannot write) carry this identity, so the command line can tell them
// from set-up mistakes. The message is the cause's.
inline constexpr core::ErrorKind ErrRunFailed{"run failed"};

// Opens, starts and reads the source into consumer until the run ends (see
// above). Set-up errors (source selection, Start) are returned unchanged;
// failures during the run come back as ErrRunFailed. parent ends the run
// early: the command's signal watcher, a test, a caller's own deadline.
core::Result<RunInfo> Run(core::Context& parent, const Options& options, Consumer& consumer);

// The same over a source the caller made (not yet started); Run closes it.
core::Result<RunInfo> RunSource(core::Context& parent, const Options& options,
                                std::unique_ptr<capture::Source> source, Consumer& consumer);

// The text of a StopReason for logs: "end of input", "duration", "signal", "cancelled".
const char* StopReasonName(StopReason r);

}  // namespace kvor::pipeline
