// CallTracker: the signalling side of an analysis.
//
// It reads SIP wherever it is: a datagram that is neither RTP nor RTCP is
// checked for a SIP start line (a look at its first bytes; most datagrams
// fail it at the first), and TCP segments go through a reassembler per
// connection. Messages feed a dialog tracker (signalling/dialog.hpp), which
// maps each announced address and port to its call.
//
// The stream side asks two things: what signalling says of a stream sent to
// a destination (Find, when the stream first appears), and, for a snapshot,
// the call list with each call's streams (Report). A stream that appeared
// before the description that names it is still listed under its call; it
// only missed the described clock and event type.
//
// No locks: everything runs on the thread that reads the packets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analyze/tracker.hpp"
#include "core/packet.hpp"
#include "output/stats.hpp"
#include "signalling/dialog.hpp"
#include "signalling/stream.hpp"

namespace kvor::analyze {

class CallTracker {
 public:
  // A datagram that is neither RTP nor RTCP: true when it was SIP (read, or
  // counted as malformed).
  bool Datagram(const core::Packet& pkt);
  // A TCP segment (pkt.TCP set).
  void Segment(const core::Packet& pkt);

  // What signalling says of a stream sent to destination, or none.
  std::optional<StreamSignalling> Find(const core::UDPAddr& destination) const;

  // The calls, in the order of their first INVITE, with their streams: rows
  // are a snapshot's stream rows and states the streams they were made
  // from, in the same order.
  std::vector<output::CallStats> Report(const std::vector<output::SSRCStats>& rows,
                                        const std::vector<SessionState*>& states) const;
  // The signalling counters; none while no SIP was seen.
  std::optional<output::SignallingStats> Counts() const;

 private:
  signalling::DialogTracker dialogs_;
  signalling::SIPStreamReassembler tcp_;
};

}  // namespace kvor::analyze
