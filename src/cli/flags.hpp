// Flag records of the subcommands and the constant records they start from.
//
// Every command copies its Default*Flags record, registers one flag per field
// (the field's value is the default shown in help) and hands the filled record
// to its run function. Fields without a flag keep their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "rtp/clock.hpp"

namespace kvor::cli {

// Receive buffer asked of the kernel for UDP sources: 2 MiB.
inline constexpr int64_t kDefaultBufferSize = 2097152;

struct InspectFlags {
  core::Duration Duration{0};  // 0: until interrupted
  core::Duration Interval{0};
  std::string Output;
  bool NoANSI = false;
  std::string Interface;
  int64_t BufferSize = 0;
  double ErrorThreshold = 0;
  double JitterThreshold = 0;
  double ThroughputThreshold = 0;
  bool Quiet = false;
  bool Verbose = false;  // debug level
  std::string LogLevel;
  std::vector<std::string> ClockRates;    // "PT=HZ" items, each possibly a comma list
  int64_t MaxStreams = 0;                 // streams tracked at most
  core::Duration StreamTimeout{0};        // live sources: silence that retires a stream; 0: never
  int64_t MaxEndedStreams = 0;            // ended streams the final report lists (the most recent)
  std::string MetricsListen;              // ADDR:PORT of the Prometheus endpoint; empty: none
  std::string HTML;                       // file of the HTML report; empty: none
  double MOSThreshold = 0;                // exit code 6 below this MOS; 0: no test
  core::Duration JitterBufferNominal{0};  // the voice-quality loss's jitter buffer
  std::string Filter;                     // capture filter (libpcap syntax); empty: none
  int64_t RTCPPort = 0;                   // -1: the next port of an even one; 0: none
  std::string FilterSSRC;                 // empty: every SSRC
  int64_t FilterPT = 0;                   // negative: every payload type
};

struct PipeFlags {
  std::string Interface;
  int64_t BufferSize = 0;
  bool PayloadOnly = false;
  std::string FilterSSRC;          // empty: no SSRC filter
  int64_t FilterPT = 0;            // negative: no payload-type filter
  core::Duration JitterBuffer{0};  // reorder-buffer latency; 0: no reorder buffer
  int64_t ReorderWindow = 0;
  std::string LogLevel;
  std::string Filter;    // capture filter (libpcap syntax); empty: none
  int64_t RTCPPort = 0;  // -1: the next port of an even one; 0: none
};

struct RecordFlags {
  core::Duration Duration{0};  // 0 or less: no limit
  bool NoANSI = false;
  std::string Interface;
  int64_t BufferSize = 0;
  std::string OutputPCAP;
  std::string OutputRTPDump;
  std::string OutputJSONL;
  core::Duration Rotate{0};  // 0 or less: one file per output; else a new file per period
  std::string LogLevel;
  std::string Filter;    // capture filter (libpcap syntax); empty: none
  int64_t RTCPPort = 0;  // -1: the next port of an even one; 0: none
};

struct ReplayFlags {
  bool NoANSI = false;
  std::string Destination;
  std::vector<std::string> PortMap;  // "FROM=TO" items, repeated or comma lists
  std::string PacingMode;            // original, wallclock or rtp-timestamp
  double SpeedMult = 0;
  bool Loop = false;
  std::string LogLevel;
  std::string Filter;  // capture filter (libpcap syntax); empty: none
};

struct RelayFlags {
  core::Duration Duration{0};  // 0: until interrupted
  std::string Output;          // the final report: console or json
  bool NoANSI = false;
  std::string Interface;
  int64_t BufferSize = 0;
  core::Duration JitterBuffer{0};  // reorder-buffer latency; 0: no reorder buffer
  int64_t ReorderWindow = 0;
  bool DropLate = false;
  bool Mirror = false;
  std::string LogLevel;
  std::string Filter;  // capture filter (libpcap syntax); empty: none
};

struct SDPFlags {
  core::Duration Duration{0};  // observation time; 0: until interrupted (files end at their end)
  bool NoANSI = false;
  std::string Interface;
  int64_t BufferSize = 0;
  std::string LogLevel;
  std::string Filter;    // capture filter (libpcap syntax); empty: none
  int64_t RTCPPort = 0;  // -1: the next port of an even one; 0: none
};

// The clock rates of --clock-rate values: "PT=HZ" or, as an rtpmap names
// it, "PT=ENCODING/HZ" ("101=telephone-event/8000", which also marks the
// type's packets as RFC 4733 events, "13=CN/8000" comfort noise), repeated
// or as a comma list ("96=48000,101=8000"), a payload type 0..127 and a rate
// kMinClockRate..kMaxClockRate Hz; a type given twice must get the same
// rate. The error is the command-line error naming the flag, the item and
// the valid range.
core::Result<rtp::ClockRates> ParseClockRateFlag(const std::vector<std::string>& values);

// The ports of --port-map values: "FROM=TO", repeated or as a comma list
// ("5004=6004,5005=6005"), each port 1..65535; a port given twice must map
// to the same port. The error is the command-line error naming the item.
core::Result<std::map<uint16_t, uint16_t>> ParsePortMapFlag(const std::vector<std::string>& values);

extern const InspectFlags DefaultInspectFlags;
extern const PipeFlags DefaultPipeFlags;
extern const RecordFlags DefaultRecordFlags;
extern const ReplayFlags DefaultReplayFlags;
extern const RelayFlags DefaultRelayFlags;
extern const SDPFlags DefaultSDPFlags;

}  // namespace kvor::cli
