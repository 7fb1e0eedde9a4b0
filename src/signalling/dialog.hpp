// Calls as their SIP messages tell them, and the media each party announced.
//
// DialogTracker keeps one Call per Call-ID whose first INVITE it saw:
//   - From and To of that INVITE (user@host), its time (Start);
//   - the first 2xx to it (Answer) and the final status of the INVITE;
//   - the end: BYE, CANCEL (before an answer), or a final error (>= 300),
//     whichever comes first; a new INVITE of the same Call-ID without a To
//     tag after an error (a retry with credentials after 401/407, or after a
//     redirect) reopens the call;
//   - the session descriptions of INVITE, ACK, UPDATE, PRACK and of 1xx/2xx
//     responses: each m= line tells where its party receives media (address
//     and port) and in which payload types.
//
// Which party sent a message comes from the From tag: a request whose From
// tag is the first INVITE's was sent by the caller, any other by the callee;
// a response by the other party than its request. Without tags, requests
// count as the caller's and responses as the callee's.
//
// FindMedia answers which call and party a stream belongs to from the
// address and port it is sent to: the latest description that announced
// that address and port. RFC 3264: the payload types a party lists are the
// ones it expects to receive, so its formats name the streams sent to it.
//
// Malformed messages and descriptions are counted and skipped. Memory is
// bounded: at most kMaxCalls calls (later ones are counted, not kept), and
// per call only the latest description of each party.
//
// No locks: one tracker belongs to the thread that reads the packets.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "signalling/sip.hpp"

namespace kvor::signalling {

enum class Party : uint8_t { Caller = 0, Callee = 1 };

// One payload type of an announced stream.
struct MediaFormat {
  uint8_t PayloadType = 0;
  std::string Encoding;  // "PCMU", "opus", ...; empty when unknown
  uint32_t ClockRate = 0;
  uint16_t Channels = 0;
};

// One m= line as a party announced it: that party receives the stream at
// Address (connection address and port).
struct MediaEndpoint {
  core::UDPAddr Address;  // IPLen 0 when the description gave no literal address
  std::string Media;      // "audio", "video", ...
  std::vector<MediaFormat> Formats;
  std::optional<uint8_t> TelephoneEvent;  // the RFC 4733 event payload type

  // The format of a payload type, or null when the m= line does not list it.
  const MediaFormat* Format(uint8_t payloadType) const;
};

enum class CallEnd : uint8_t { None, Bye, Cancel, Rejected };

struct Call {
  std::string CallID;
  std::string From;  // user@host of the first INVITE
  std::string To;
  core::TimePoint Start{};                // the first INVITE
  std::optional<core::TimePoint> Answer;  // the first 2xx to the INVITE
  std::optional<core::TimePoint> End;     // BYE, CANCEL or the final error
  CallEnd EndedBy = CallEnd::None;
  int Status = 0;                 // the final status of the INVITE; 0 while none came
  core::TimePoint LastMessage{};  // the latest message of the call
  // The latest description each party announced, by Party.
  std::array<std::vector<MediaEndpoint>, 2> Media;
};

// A stream's place in the signalling: its call, the party it is sent to,
// and the m= line that announced its destination (valid until the tracker
// reads its next message).
struct MediaMatch {
  size_t CallIndex = 0;
  Party Receiver = Party::Caller;
  const MediaEndpoint* Endpoint = nullptr;
};

struct SignallingCounts {
  uint64_t Messages = 0;        // SIP messages read (malformed ones not included)
  uint64_t MalformedSIP = 0;    // SIP start line, but unreadable
  uint64_t MalformedSDP = 0;    // descriptions that could not be read
  uint64_t UntrackedCalls = 0;  // INVITEs of new calls beyond kMaxCalls
};

class DialogTracker {
 public:
  static constexpr size_t kMaxCalls = 100'000;

  // Reads one datagram, or one message cut from a stream. False when it is
  // not SIP at all (nothing counted); true for SIP, read or counted as
  // malformed.
  bool ProcessBytes(std::span<const uint8_t> bytes, core::TimePoint at);
  // Tracks one parsed message seen at `at`.
  void Process(const SIPMessage& m, core::TimePoint at);

  // The call and party a stream sent to destination belongs to, or none.
  std::optional<MediaMatch> FindMedia(const core::UDPAddr& destination) const;

  // Every call, in the order of their first INVITE.
  const std::deque<Call>& Calls() const { return calls_; }
  const SignallingCounts& Counts() const { return counts_; }

 private:
  // What the tracker needs of a call besides its public record.
  struct DialogState {
    std::string CallerTag;  // the From tag of the first INVITE
    uint32_t InviteCSeq = 0;
    bool Cancelled = false;
  };
  struct EndpointRef {
    size_t CallIndex = 0;
    Party Owner = Party::Caller;
    size_t Index = 0;  // into the call's Media[Owner]
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Call* startCall(const SIPMessage& m, core::TimePoint at);
  void announce(size_t callIndex, Party owner, const SIPMessage& m);

  std::deque<Call> calls_;           // a deque: a call never moves once made
  std::vector<DialogState> states_;  // parallel to calls_
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> byCallID_;
  // Addresses and ports are matched as streams are told apart (core::DestKey:
  // IPv4-mapped IPv6 as IPv4).
  std::unordered_map<core::StreamDest, EndpointRef, core::StreamDestHash> endpoints_;
  SignallingCounts counts_;
};

}  // namespace kvor::signalling
