// SIP over TCP: whole messages cut from the payloads of each connection.
//
// A message may arrive whole in one segment, several may share one, or one
// may run over consecutive segments of its connection; RFC 3261 18.3 frames
// them by the Content-Length of each. Segments are taken in capture order
// and matched by their sequence numbers:
//   - a connection with nothing pending costs nothing: the messages of a
//     segment are handed on straight from its payload;
//   - the start of a message left at the end of a segment waits in a buffer
//     of its connection for the segments that follow it in sequence; the
//     buffer holds at most kMaxPending bytes, the segment that completes the
//     message included;
//   - a segment that repeats bytes already taken (a retransmission) is read
//     past; one that leaves a hole (a segment not captured) drops what was
//     pending, and the segment is read as a new start;
//   - bytes that are not SIP, or a message that outgrows the buffer, are
//     counted as malformed and dropped; FIN or RST ends the connection.
// At most kMaxConnections connections wait at once; a new one beyond that
// takes the place of the one that waited longest.
//
// No locks: one reassembler belongs to the thread that reads the packets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/packet.hpp"

namespace kvor::signalling {

class SIPStreamReassembler {
 public:
  static constexpr size_t kMaxPending = 64 * 1024;
  static constexpr size_t kMaxConnections = 1024;

  // Called with each whole message; the bytes are valid during the call only.
  using Deliver = std::function<void(std::span<const uint8_t> message)>;

  // Takes one TCP segment (a packet with TCP set, as capture::ExtractTCP
  // gives it: Data is its payload); delivers every message it completes,
  // in order.
  void Consume(const core::Packet& segment, const Deliver& deliver);

  // Bytes dropped as not SIP, messages too big or cut by a hole, counted
  // once per event.
  uint64_t Malformed() const { return malformed_; }
  size_t Waiting() const { return conns_.size(); }

 private:
  struct Key {
    std::array<uint8_t, 16> SourceIP{};
    std::array<uint8_t, 16> DestinationIP{};
    uint16_t SourcePort = 0;
    uint16_t DestinationPort = 0;
    uint8_t IPLen = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Connection {
    std::vector<uint8_t> Pending;  // the start of a message, bytes in order
    uint32_t NextSequence = 0;     // the sequence number the next segment must bear
    uint64_t LastUse = 0;
  };

  static Key keyOf(const core::Packet& s);
  // Hands on the whole messages at the front of data; returns the bytes they
  // took. *bad is set when what follows them cannot be SIP.
  size_t deliverWhole(std::span<const uint8_t> data, const Deliver& deliver, bool* bad);
  void startPending(const Key& key, const core::Packet& s, std::span<const uint8_t> rest);
  void evictOldest();

  std::unordered_map<Key, Connection, KeyHash> conns_;
  uint64_t clock_ = 0;  // counts segments, orders the waiting connections
  uint64_t malformed_ = 0;
};

}  // namespace kvor::signalling
