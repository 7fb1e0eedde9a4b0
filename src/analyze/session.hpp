// Session: the analysis consumer of the run loop.
//
// It parses each datagram as RTP or RTCP by its classification and feeds a
// StatsCollector, created when the source has started. Datagrams of neither
// kind are looked at for SIP, and TCP segments (captures) read for SIP
// over TCP, by a CallTracker whose calls the snapshots list; those segments
// count among the skipped frames as before. The run loop's ticks retire
// silent streams (when retirement is on) and hand a fresh snapshot to
// a callback: a full one (a row per
// stream, for the metrics endpoint), or one for the live dashboard whose cost
// does not grow with the number of streams (the rows it shows, and the
// figures over every stream counted by an OverviewPass between packets). The
// collector outlives the run, so Stats() afterwards gives the final numbers.
// Everything runs on the thread that runs the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analyze/collector.hpp"
#include "analyze/overview.hpp"
#include "analyze/series_recorder.hpp"
#include "core/error.hpp"
#include "core/packet.hpp"
#include "output/stats.hpp"
#include "pipeline/run.hpp"
#include "rtp/clock.hpp"
#include "rtp/header.hpp"

namespace kvor::analyze {

// Called on each tick with a fresh snapshot; its error ends the run.
using IntervalCallback = std::function<core::Status(const output::RTPStats&)>;

class Session : public pipeline::Consumer {
 public:
  // inputType: SourceType of the source string ("udp", "pcap", ...);
  // clockRates: the RTP clocks the user set by payload type (0: not set).
  // maxStreams: streams tracked at most (0: no cap). retirement: streams
  // silent for its timeout are retired on the ticks (see Retirement).
  // jitterBuffer: the nominal jitter buffer of the voice-quality loss.
  explicit Session(std::string inputType, rtp::ClockRates clockRates = {}, size_t maxStreams = 0,
                   Retirement retirement = {}, core::Duration jitterBuffer = kDefaultJitterBuffer);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On each tick, a full snapshot (GetStats) to cb.
  void SetIntervalCallback(IntervalCallback cb) {
    onInterval_ = std::move(cb);
    liveRows_.reset();
  }
  // On each tick, the dashboard's snapshot (StatsCollector::LiveStats) with
  // the rows of the first `rows` streams to cb.
  void SetLiveCallback(IntervalCallback cb, size_t rows) {
    onInterval_ = std::move(cb);
    liveRows_ = rows;
  }
  // Records per-second series of every stream for the HTML report (costs a
  // lookup per packet, so only when asked).
  void EnableSeries() { series_ = std::make_unique<SeriesRecorder>(); }
  // Analyses only the RTP packets selection matches (inspect --ssrc, --pt);
  // the others are left out as if they had not arrived. RTCP is kept.
  void SetSelection(const rtp::PacketSelection& selection) { selection_ = selection; }

  core::Status Started(const capture::Source& source) override;
  core::Status Consume(const core::Packet& pkt) override;
  // The same for a datagram classified RTP that the caller has parsed
  // already (a consumer in front of the session): parsed, or null when it did
  // not parse. Saves parsing it twice.
  core::Status ConsumeRTP(const core::Packet& pkt, const rtp::RTPPacket* parsed);
  core::Status Tick() override;
  core::Status Finish(const pipeline::RunInfo& info) override;

  // The collector's snapshot with the run's read figures, or none when no run
  // got as far as starting its source.
  std::optional<output::RTPStats> Stats() const;
  // The series recorded so far (closing the current bucket), or null when
  // not enabled or no run started.
  const output::Series* Series();

 protected:
  // The RTP packet of the last Consume call, for a command that looks further
  // into it than the analysis does (without parsing it again); null when that
  // datagram was not RTP or did not parse. Its views point into the datagram
  // and are valid only until Consume returns to the run loop.
  const rtp::RTPPacket* LastRTP() const { return lastIsRTP_ ? &rtp_ : nullptr; }

 private:
  void consume(const core::Packet& pkt);
  void consumeRTP(const core::Packet& pkt, const rtp::RTPPacket* parsed);
  // What every datagram adds after its analysis: the dashboard's overview.
  void counted(const core::Packet& pkt);

  std::string inputType_;
  rtp::ClockRates clockRates_;
  size_t maxStreams_ = 0;
  Retirement retirement_;
  core::Duration jitterBuffer_;
  CallTracker calls_;
  uint64_t tcpSegments_ = 0;  // TCP segments read (counted as skipped frames)
  std::unique_ptr<StatsCollector> collector_;
  IntervalCallback onInterval_;
  std::optional<size_t> liveRows_;  // set: the callback takes the dashboard's snapshot
  OverviewPass overview_;
  uint64_t packetsSinceTick_ = 0;
  std::unique_ptr<SeriesRecorder> series_;
  pipeline::RunInfo info_;
  rtp::RTPPacket rtp_;      // the RTP packet being analysed
  bool lastIsRTP_ = false;  // rtp_ holds the last datagram consumed
  std::optional<rtp::PacketSelection> selection_;
  const capture::Source* source_ = nullptr;  // while the run reads it
};

}  // namespace kvor::analyze
