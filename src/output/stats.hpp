// The statistics snapshot every report reads, the report contract, and the
// text formatters shared by the console reports.
//
// An RTPStats is a plain value: the stats collector builds one, calls
// CalcSummary on it, and hands it to a report by const reference. No report
// changes it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/tunnel.hpp"
#include "core/udp_addr.hpp"
#include "rtp/clock.hpp"
#include "rtp/events.hpp"

namespace kvor::output {

// Build values shown by the reports (the live console title and the JSON
// "version" member). The entry point overwrites them before any report runs.
inline std::string Version = "1.0.0";
inline std::string Commit = "unknown";
inline std::string BuildDate = "unknown";

// One stream (one SSRC towards one destination): the row the per-stream
// accounting (analyze::SessionState::GetStats) yields and every report reads.
// Percentages run from 0 to 100; rates and percentages are 0 when their
// divisor is 0 or the span is not positive.
struct SSRCStats {
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;       // the main payload type; before there is one, the latest packet's
  core::TimePoint FirstSeen{};   // receive time of the stream's first RTP packet
  core::TimePoint LastSeen{};    // receive time of the most recent packet
  core::UDPAddr Sender;          // address and port of the most recent packet's sender
  core::UDPAddr Destination;     // where the stream is sent; empty when the source does not say
  uint64_t PacketsReceived = 0;  // from the run that validated the stream on; every packet before validation
  uint64_t BytesReceived = 0;    // sum of the sizes of all the stream's datagrams
  uint64_t ExpectedPackets = 0;  // over every run; 0 until the stream is validated
  uint64_t HighestSeqExt = 0;    // cycles * 65536 + highest sequence number, of the current run
  uint64_t SeqCycles = 0;        // wraps of the sequence number in the current run
  int64_t LostPackets = 0;
  uint64_t DuplicatePackets = 0;
  uint64_t OutOfOrderPackets = 0;
  double LossRate = 0;            // percent of ExpectedPackets
  double DuplicateRate = 0;       // percent of PacketsReceived
  double OutOfOrderRate = 0;      // percent of PacketsReceived
  double Jitter = 0;              // RTP timestamp units of ClockRateHz
  double JitterMs = 0;            // milliseconds
  uint32_t ClockRateHz = 0;       // RTP clock of the stream's main payload type; 0 when unknown
  double MaxJitter = 0;           // the highest jitter estimate seen, in milliseconds
  double MaxDeltaMs = 0;          // the largest gap between consecutive media packets, milliseconds
  uint64_t SequenceRestarts = 0;  // times the sender restarted its sequence numbers
  int64_t PTChanges = 0;          // packets whose payload type differs from the packet before
  double PacketsPerSecond = 0;    // all RTP packets of the stream over FirstSeen..LastSeen
  double BitrateKbps = 0;         // kilobits (1000 bits) per second, same span
  bool HasRTCP = false;
  uint64_t RTCPPackets = 0;
  int64_t SourceIPChanges = 0;
  std::string Codec;  // "PCMU/8000" from signalling or the static table; empty when unknown
  // The latest round trip that RTCP report blocks about the stream gave
  // (LSR/DLSR), milliseconds; none when no report told it.
  std::optional<double> RoundTripMs;
  // Voice quality (E-model) for a codec with planning values; none otherwise.
  // Its delay is half RoundTripMs when known, else none is assumed.
  std::optional<double> MOS;
  std::optional<double> RFactor;
  // The loss a listener hears, behind MOS (present with it): packets too
  // late for the nominal jitter buffer, the burst ratio of the loss pattern,
  // and its bursts and gaps after RFC 3611 (a burst: a run of losses with no
  // 16 packets in a row in time between them; densities in percent of the
  // packets inside bursts and inside gaps that were lost or late).
  struct ListenerLoss {
    uint64_t LatePackets = 0;
    double BurstRatio = 1;
    uint64_t Bursts = 0;
    double BurstDensityPct = 0;
    double GapDensityPct = 0;
  };
  std::optional<ListenerLoss> Listener;

  // Where the clock came from (no jitter figures when it is unknown), the
  // mean of the running jitter estimate, and the telephone events.
  rtp::ClockSource ClockSource = rtp::ClockSource::Unknown;
  double MeanJitterMs = 0;               // the mean of the estimate over its updates, milliseconds
  std::vector<rtp::StreamEvent> Events;  // the RFC 4733 events the stream carried, in order

  // Whether the stream has jitter figures: its clock is known (a clock
  // rate of 0 is an unknown clock).
  bool HasJitter() const { return ClockRateHz != 0; }

  // Capture: the tunnels the latest packet came through; empty for none.
  core::Tunnel Tunnel;
};

// One call as its SIP signalling told it, with the streams that its session
// descriptions named.
struct CallStats {
  std::string CallID;
  std::string From;  // user@host
  std::string To;
  core::TimePoint Start{};                // the first INVITE
  std::optional<core::TimePoint> Answer;  // the first 2xx
  std::optional<core::TimePoint> End;     // BYE, CANCEL or the final error
  std::string EndedBy;                    // "BYE", "CANCEL", "error"; empty while the call lasts
  int Status = 0;                         // the INVITE's final status; 0 when none came
  // From Start to End, or to the call's latest message or packet while it lasts.
  double DurationSec = 0;
  struct Stream {
    size_t Row = 0;         // index into RTPStats::Sessions
    bool ToCaller = false;  // sent to the caller (callee to caller), else to the callee
  };
  std::vector<Stream> Streams;
};

// Signalling read during the run.
struct SignallingStats {
  uint64_t Messages = 0;        // SIP messages read
  uint64_t MalformedSIP = 0;    // SIP messages (or TCP stream parts) that could not be read
  uint64_t MalformedSDP = 0;    // session descriptions that could not be read
  uint64_t UntrackedCalls = 0;  // calls beyond the tracker's bound
};

// Aggregate over all rows, filled by RTPStats::CalcSummary.
struct Summary {
  int64_t TotalSSRCs = 0;     // every stream of the run: listed and ended
  uint64_t TotalPackets = 0;  // RTP datagrams only (RTPStats::RTPPackets)
  uint64_t TotalBytes = 0;
  double AvgLossRate = 0;  // plain mean of the rows' LossRate, percent
  double AvgJitterMs = 0;  // plain mean of the JitterMs of the rows with jitter figures; 0 when none has
  double TotalBitrateKbps = 0;
};

struct AnomalyStats {
  int64_t TotalLost = 0;
  uint64_t TotalDuplicates = 0;
  uint64_t TotalOutOfOrder = 0;
  // Change counters, printed only when non-zero: CalcSummary sums the rows'
  // payload-type changes, source-address changes and sequence restarts.
  int64_t PTChanges = 0;
  int64_t SourceIPChanges = 0;
  uint64_t SequenceRestarts = 0;
};

// Whether the reports show an anomalies section: some loss, duplicates,
// reordering or a restart of the sequence numbers. The change counters alone
// do not open it.
inline bool HasAnomalies(const AnomalyStats& a) {
  return a.TotalLost > 0 || a.TotalDuplicates > 0 || a.TotalOutOfOrder > 0 || a.SequenceRestarts > 0;
}

// Relay figures as the reports show them.
struct RelayStats {
  double InputOOOPercent = 0;
  double OutputOOOPercent = 0;
  uint64_t LateDrops = 0;
  double QueueDepthAvg = 0;
  int64_t QueueDepthMax = 0;
  double AddedLatencyP50Ms = 0;
  double AddedLatencyP95Ms = 0;
  double ReorderingFixRate = 0;  // percent
};

// One entry of the header-extension list.
struct ExtensionStat {
  uint8_t ID = 0;
  std::string Name;
  uint64_t Count = 0;
};

// The live dashboard's jitter histogram: a stream falls in the first bucket
// whose upper bound (milliseconds) its jitter is below; everything else (NaN
// included) in the last.
inline constexpr std::array<double, 9> kJitterBucketUpper = {1, 2, 5, 10, 20, 50, 100, 200, 500};
inline constexpr size_t kJitterBuckets = kJitterBucketUpper.size() + 1;
size_t JitterBucket(double jitterMs);

// What the live dashboard tells about every stream beyond the rows it shows:
// sums and counts that take no memory per stream, so a snapshot for the
// dashboard can carry only the rows that fit the screen.
struct StreamOverview {
  uint64_t Streams = 0;     // streams counted
  uint64_t Stale = 0;       // of them, silent for a while when counted
  uint64_t WithJitter = 0;  // of them, those with jitter figures (a known clock)
  double LossRateSum = 0;
  double JitterMsSum = 0;  // over the streams with jitter figures
  double BitrateKbpsSum = 0;
  std::array<uint64_t, kJitterBuckets> JitterBuckets{};  // streams with jitter figures, by JitterBucket
  size_t SenderWidth = 0;                                // the widest sender cell
  size_t DestinationWidth = 0;                           // the widest destination cell

  // Counts one stream: its figures, whether it is stale, and the widths of
  // its address cells.
  void Add(const SSRCStats& row, bool stale, size_t senderWidth, size_t destinationWidth) {
    ++Streams;
    if (stale) ++Stale;
    LossRateSum += row.LossRate;
    if (row.HasJitter()) {
      ++WithJitter;
      JitterMsSum += row.JitterMs;
      ++JitterBuckets[JitterBucket(row.JitterMs)];
    }
    BitrateKbpsSum += row.BitrateKbps;
    if (senderWidth > SenderWidth) SenderWidth = senderWidth;
    if (destinationWidth > DestinationWidth) DestinationWidth = destinationWidth;
  }
};

// Sums of the per-stream figures that the summary adds up, over a set of
// streams: what CalcSummary counts over the rows, and what a live run keeps of
// the streams it retired, so that the totals of a run cover every stream it
// saw whether or not its row is still listed.
struct StreamTotals {
  uint64_t Streams = 0;
  uint64_t Bytes = 0;
  int64_t Lost = 0;
  uint64_t Duplicates = 0;
  uint64_t OutOfOrder = 0;
  double BitrateKbps = 0;
  double LossRate = 0;      // sum of the rows' percentages
  double JitterMs = 0;      // sum of the estimates of the rows with jitter figures
  uint64_t WithJitter = 0;  // the rows with jitter figures (a known clock)
  int64_t PTChanges = 0;
  int64_t SourceIPChanges = 0;
  uint64_t SequenceRestarts = 0;

  void Add(const SSRCStats& row) {
    ++Streams;
    Bytes += row.BytesReceived;
    Lost += row.LostPackets;
    Duplicates += row.DuplicatePackets;
    OutOfOrder += row.OutOfOrderPackets;
    BitrateKbps += row.BitrateKbps;
    LossRate += row.LossRate;
    if (row.HasJitter()) {
      JitterMs += row.JitterMs;
      ++WithJitter;
    }
    PTChanges += row.PTChanges;
    SourceIPChanges += row.SourceIPChanges;
    SequenceRestarts += row.SequenceRestarts;
  }
};

struct RTPStats {
  std::string Source;           // the source's Address()
  core::TimePoint StartTime{};  // when collection began
  core::TimePoint EndTime{};    // when this snapshot was taken
  double DurationSec = 0;       // EndTime - StartTime
  std::string InputType;        // "udp", "pcap", "rtpdump", ...
  uint64_t TotalPackets = 0;    // RTPPackets + RTCPPackets + UnknownPkts
  uint64_t RTPPackets = 0;
  uint64_t RTCPPackets = 0;
  uint64_t UnknownPkts = 0;
  // Records of a capture that were read past: damaged ones (bad length, cut
  // short) and frames that carried no UDP datagram.
  uint64_t DamagedRecords = 0;
  uint64_t SkippedFrames = 0;
  // Capture: frames the kernel dropped before an interface capture read
  // them; none for other sources.
  std::optional<uint64_t> CaptureDrops;
  // Streams met beyond the cap on tracked streams, and their RTP packets
  // (counted in RTPPackets too, but in no stream's row).
  uint64_t UntrackedStreams = 0;
  uint64_t UntrackedPackets = 0;
  // UntrackedStreams is an estimate (a flood of new streams is counted in
  // bounded memory: exactly up to a limit, estimated beyond it).
  bool UntrackedEstimated = false;
  std::vector<SSRCStats> Sessions;  // in the tracker's order (not fixed)
  // Calls that SIP signalling told of, in the order of their first INVITE,
  // and the signalling counters (none when no SIP was seen).
  std::vector<CallStats> Calls;
  std::optional<SignallingStats> Signalling;
  // Stream retirement (live sources): a stream silent for the stream timeout
  // leaves Sessions; its final row goes to EndedStreams, which keeps the most
  // recent ones (oldest first) up to a bound and counts the older ones it
  // dropped in EndedStreamsOmitted; Ended sums every ended stream's figures.
  bool Retirement = false;  // on for this run: the reports show the ended streams
  std::vector<SSRCStats> EndedStreams;
  uint64_t EndedStreamsOmitted = 0;
  StreamTotals Ended;
  output::Summary Summary;
  AnomalyStats Anomalies;
  std::optional<RelayStats> Relay;  // absent unless a producer supplies it
  // Header-extension elements seen across all RTP packets, by element ID.
  std::map<uint8_t, uint64_t> ExtensionCounts;
  // Set in a snapshot for the live dashboard only: Sessions then holds the
  // first streams' rows alone, and Summary.TotalSSRCs, the averages and the
  // total bitrate, and this overview cover every stream.
  std::optional<StreamOverview> Overview;

  // Fills Summary, the three totals of Anomalies and its sums of the rows'
  // changes and restarts from Sessions, the Ended totals and RTPPackets.
  // With no stream at all nothing changes.
  void CalcSummary();
  // The header-extension list, most frequent first; catalogue names, or
  // "ext-<id>" for IDs the catalogue does not know.
  std::vector<ExtensionStat> GetExtensionStats() const;
};

// The report contract.
class Output {
 public:
  virtual ~Output() = default;
  // Both return the error of a write that failed ("write stdout: ..."), so
  // a report that never reached its reader is not taken for success.
  virtual core::Status WriteFinal(const RTPStats& stats) = 0;
  virtual core::Status WriteInterval(const RTPStats& stats) = 0;
};

// Writes a whole report text to fd; the error names the stream ("write
// stdout: no space left on device").
core::Status WriteReport(int fd, std::string_view text);

// "%.1f Mbps" from 1000 kbps up, otherwise "%.0f kbps".
std::string FormatBitrate(double kbps);
// "B", "KB", "MB", "GB" in binary multiples with one decimal.
std::string FormatBytes(uint64_t bytes);
// Decimal with "," between groups of three digits.
std::string FormatNumber(uint64_t n);

}  // namespace kvor::output
