// The JSON-lines report (inspect --output jsonl): live figures for log
// pipelines. Each interval writes one compact JSON object on its own line:
//   {"type":"interval","time":...,"interval_s":...,"duration_s":...,
//    "source":...,"input_type":...,
//    "interval":{figures of the run over the interval},
//    "summary":{the JSON report's summary, since the start},
//    "sessions":[{a JSON report row, since the stream's start, with
//                 "interval":{its figures over the interval}}, ...],
//    "ended_streams":[rows of the streams retired during the interval]}
// and the final report is the last line: {"type":"final", then every member
// of the --output json document, its "type" (the input type) written
// "input_type"}. Each line is written with one write(2) as
// soon as it is built, so a reader (jq, a log shipper) gets it at once.
//
// Counts over the interval are the differences from the previous line;
// rates divide them by the interval's length, the time between the two
// snapshots (on the steady timeline for a live source, so a step of the wall
// clock changes no rate; in capture time for a capture on standard input).
// "time" is the wall-clock time of the line. What is kept per stream between lines is dropped with the
// stream, so it stays as large as the active streams.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "output/stats.hpp"

namespace kvor::output {

class JSONLines : public Output {
 public:
  // out: where the lines go (standard output, or another descriptor in tests).
  explicit JSONLines(int out = 1) : out_(out) {}

  // Needs full snapshots: every row.
  core::Status WriteInterval(const RTPStats& stats) override;
  core::Status WriteFinal(const RTPStats& stats) override;

  // The lines the two operations write, with their line breaks. IntervalLine
  // remembers this snapshot's counts and time for the next one; now is the
  // line's "time".
  std::string IntervalLine(const RTPStats& stats, core::TimePoint now);
  std::string FinalLine(const RTPStats& stats) const;

 private:
  // The counts that interval figures are differences of.
  struct Counts {
    uint64_t Packets = 0;
    uint64_t Bytes = 0;
    int64_t Lost = 0;
    uint64_t Duplicates = 0;
    uint64_t OutOfOrder = 0;
  };
  // A stream: SSRC, destination and first packet (a stream that comes back
  // after its retirement is a new one).
  using StreamKey = std::tuple<uint32_t, std::string, int64_t>;

  int out_;
  bool first_ = true;
  core::TimePoint lastEnd_{};  // the previous snapshot's EndTime
  Counts run_;                 // RTP packets and every stream's totals at the previous line
  uint64_t rtcp_ = 0;
  uint64_t started_ = 0;
  uint64_t ended_ = 0;
  std::map<StreamKey, Counts> streams_;
};

}  // namespace kvor::output
