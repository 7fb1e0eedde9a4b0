// Session: one analysis run.
//
// It opens the source named in its configuration, reads datagrams until the
// input ends or the context is done, parses each as RTP or RTCP and feeds a
// StatsCollector. Plain mode (Analyze) returns one final snapshot; live mode
// (AnalyzeLive) also hands a snapshot to a callback at a fixed interval.
//
// The source is open only while a run function runs; the collector outlives
// the run, so Stats() afterwards still gives the final numbers. Everything
// runs on the calling thread; another thread may only cancel the context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analyze/collector.hpp"
#include "core/packet.hpp"
#include "capture/source.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "output/stats.hpp"
#include "rtp/clock.hpp"

namespace kvor::analyze {

struct SessionConfig {
  std::string Source{};     // source string: "udp://host:port" or a file path
  std::string Interface{};  // network interface for multicast; may be empty
  int64_t BufferSize = 0;   // UDP receive buffer size in bytes; 0 leaves the default
  bool Realtime = false;    // file sources replay at the recorded pace
  double SpeedMult = 1.0;   // pace multiplier for file sources
  // RTP clock rates the user set by payload type; 0: not set.
  rtp::ClockRates ClockRates{};
};

// Called in live mode with each interval snapshot, on the analysis thread,
// between two reads.
using IntervalCallback = std::function<void(const output::RTPStats&)>;

class Session {
 public:
  explicit Session(SessionConfig config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the source to its end, or until ctx is done, and returns the final
  // snapshot. Fails only when the source cannot be created or started; read
  // errors are logged at debug level and skipped, parse failures count as
  // unknown datagrams.
  core::Result<output::RTPStats> Analyze(core::Context& ctx);

  // Like Analyze, and every interval hands a fresh snapshot to onInterval. The
  // callback runs between reads: while a read waits for traffic none is
  // produced, and ticks that fall due meanwhile are served once when the read
  // returns (they do not accumulate). The final numbers come from Stats().
  // A non-positive interval is refused before the source is opened.
  core::Status AnalyzeLive(core::Context& ctx, core::Duration interval, const IntervalCallback& onInterval);

  // The collector's snapshot, or none when no run got as far as starting its
  // source.
  std::optional<output::RTPStats> Stats() const;

 private:
  // Creates and starts the source and creates the collector. On failure the
  // source, if it was created, is closed again.
  core::Status open(core::Context& ctx);
  void close();
  void processPacket(const core::Packet& pkt);

  SessionConfig config_;
  std::unique_ptr<capture::Source> source_;
  std::unique_ptr<StatsCollector> collector_;
};

std::unique_ptr<Session> NewSession(SessionConfig config);

}  // namespace kvor::analyze
