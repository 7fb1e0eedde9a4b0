/*
 * Reads SIP from two paths, whole datagrams and TCP segments reassembled into messages, and feeds
 * every message to one dialog tracker with the packet's arrival time. The stream side asks that
 * tracker through Find when a stream first appears, and through Report, which joins a snapshot's
 * stream rows to the calls and works out each call's duration. Counts adds the reassembler's
 * malformed messages to the tracker's counters.
 */
#include "analyze/calls.hpp"

#include <algorithm>

namespace kvor::analyze {

namespace {

// The report's word for how a call ended: a call not yet ended (None) gets an empty string, and a
// rejected one gets "error".
std::string endName(signalling::CallEnd e) {
  switch (e) {
    case signalling::CallEnd::Bye:
      return "BYE";
    case signalling::CallEnd::Cancel:
      return "CANCEL";
    case signalling::CallEnd::Rejected:
      return "error";
    case signalling::CallEnd::None:
      break;
  }
  return "";
}

double secondsBetween(core::TimePoint from, core::TimePoint to) {
  return static_cast<double>((to - from).count()) / 1e9;
}

}  // namespace

bool CallTracker::Datagram(const core::Packet& pkt) {
  return dialogs_.ProcessBytes(pkt.Data, pkt.ReceivedAt);
}

void CallTracker::Segment(const core::Packet& pkt) {
  // The reassembler calls back once for each complete SIP message in the connection's bytes, and
  // each message reaches the dialog tracker stamped with this segment's arrival time.
  tcp_.Consume(pkt,
               [&](std::span<const uint8_t> message) { dialogs_.ProcessBytes(message, pkt.ReceivedAt); });
}

std::optional<StreamSignalling> CallTracker::Find(const core::UDPAddr& destination) const {
  const auto match = dialogs_.FindMedia(destination);
  if (!match) return std::nullopt;
  StreamSignalling s;
  s.CallIndex = match->CallIndex;
  s.Receiver = match->Receiver;
  s.Formats = match->Endpoint->Formats;
  return s;
}

std::vector<output::CallStats> CallTracker::Report(const std::vector<output::SSRCStats>& rows,
                                                   const std::vector<SessionState*>& states) const {
  // A call's activity starts at its last SIP message and is pushed later by the last packet of any
  // stream listed under it.
  const auto& calls = dialogs_.Calls();
  std::vector<output::CallStats> out(calls.size());
  std::vector<core::TimePoint> lastActivity(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) lastActivity[i] = calls[i].LastMessage;

  const size_t n = std::min(rows.size(), states.size());
  for (size_t r = 0; r < n; ++r) {
    // Named when it appeared, or by a description that came after it.
    std::optional<std::pair<size_t, signalling::Party>> where;
    if (const StreamSignalling* s = states[r]->Signalling()) {
      where.emplace(s->CallIndex, s->Receiver);
    } else if (const auto m = dialogs_.FindMedia(rows[r].Destination);
               m && m->CallIndex < calls.size() && rows[r].FirstSeen >= calls[m->CallIndex].Start) {
      // A stream that began before its call's INVITE belongs to an earlier
      // call on the same address, not to this one.
      where.emplace(m->CallIndex, m->Receiver);
    }
    if (!where || where->first >= calls.size()) continue;
    out[where->first].Streams.push_back({r, where->second == signalling::Party::Caller});
    lastActivity[where->first] = std::max(lastActivity[where->first], rows[r].LastSeen);
  }

  for (size_t i = 0; i < calls.size(); ++i) {
    const signalling::Call& c = calls[i];
    output::CallStats& o = out[i];
    o.CallID = c.CallID;
    o.From = c.From;
    o.To = c.To;
    o.Start = c.Start;
    o.Answer = c.Answer;
    o.End = c.End;
    o.EndedBy = endName(c.EndedBy);
    o.Status = c.Status;
    // An unended call runs to its last activity: Start at 10 s, no End and a last stream packet at
    // 25 s give 15 s; a negative span is clamped to 0.
    o.DurationSec = std::max(0.0, secondsBetween(c.Start, c.End.value_or(lastActivity[i])));
  }
  return out;
}

std::optional<output::SignallingStats> CallTracker::Counts() const {
  const signalling::SignallingCounts& c = dialogs_.Counts();
  const uint64_t malformedSIP = c.MalformedSIP + tcp_.Malformed();
  if (c.Messages == 0 && malformedSIP == 0) return std::nullopt;
  output::SignallingStats s;
  s.Messages = c.Messages;
  s.MalformedSIP = malformedSIP;
  s.MalformedSDP = c.MalformedSDP;
  s.UntrackedCalls = c.UntrackedCalls;
  return s;
}

}  // namespace kvor::analyze
