#include "signalling/stream.hpp"

#include <algorithm>

#include "signalling/errors.hpp"
#include "signalling/sip.hpp"

namespace kvor::signalling {

namespace {

void copyIP(const core::UDPAddr& a, std::array<uint8_t, 16>& ip) {
  std::copy_n(a.IP.begin(), std::min<size_t>(a.IPLen, ip.size()), ip.begin());
}

// FIN or RST: the connection carries nothing after this segment.
bool closesConnection(const core::Packet& s) {
  return (s.TCPFlags & (core::kTCPFlagFIN | core::kTCPFlagRST)) != 0;
}

}  // namespace

size_t SIPStreamReassembler::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (size_t i = 0; i < k.IPLen; ++i) {
    mix(k.SourceIP[i]);
    mix(k.DestinationIP[i]);
  }
  h ^= (uint64_t{k.SourcePort} << 16) | k.DestinationPort;
  return static_cast<size_t>(h * 1099511628211ull);
}

SIPStreamReassembler::Key SIPStreamReassembler::keyOf(const core::Packet& s) {
  Key k;
  copyIP(s.SourceAddr, k.SourceIP);
  copyIP(s.DestAddr, k.DestinationIP);
  k.IPLen = s.SourceAddr.IPLen;
  k.SourcePort = static_cast<uint16_t>(s.SourceAddr.Port);
  k.DestinationPort = static_cast<uint16_t>(s.DestAddr.Port);
  return k;
}

size_t SIPStreamReassembler::deliverWhole(std::span<const uint8_t> data, const Deliver& deliver, bool* bad) {
  size_t pos = 0;
  while (true) {
    // CRLF keep-alives (RFC 5626 section 3.5.1) between messages.
    while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
    if (pos == data.size()) return pos;
    auto length = SIPMessageLength(data.subspan(pos));
    if (!length) {
      // Bytes that never looked like SIP (another protocol on the port)
      // are not counted; a damaged SIP message is.
      if (!length.error().is(ErrNotSIP)) ++malformed_;
      *bad = true;
      return pos;
    }
    if (!*length) return pos;
    deliver(data.subspan(pos, **length));
    pos += **length;
  }
}

void SIPStreamReassembler::evictOldest() {
  auto oldest = std::min_element(conns_.begin(), conns_.end(), [](const auto& a, const auto& b) {
    return a.second.LastUse < b.second.LastUse;
  });
  if (oldest == conns_.end()) return;
  ++malformed_;  // its message is lost
  conns_.erase(oldest);
}

void SIPStreamReassembler::startPending(const Key& key, const core::Packet& s,
                                        std::span<const uint8_t> rest) {
  if (closesConnection(s) || rest.size() > kMaxPending) {
    ++malformed_;  // the start of a message that can never be completed
    return;
  }
  if (conns_.size() >= kMaxConnections) evictOldest();
  Connection& c = conns_[key];
  c.Pending.assign(rest.begin(), rest.end());
  c.NextSequence = s.TCPSequence + static_cast<uint32_t>(s.Data.size());
  c.LastUse = clock_;
}

void SIPStreamReassembler::Consume(const core::Packet& s, const Deliver& deliver) {
  ++clock_;
  const bool closes = closesConnection(s);
  const Key key = keyOf(s);
  auto it = conns_.empty() ? conns_.end() : conns_.find(key);
  if (it == conns_.end()) {
    // Nothing pending: whole messages straight from the payload.
    bool bad = false;
    const size_t used = deliverWhole(s.Data, deliver, &bad);
    if (!bad && used < s.Data.size()) startPending(key, s, s.Data.subspan(used));
    return;
  }

  Connection& c = it->second;
  // Where the segment starts against the next byte expected (wrapping).
  const auto offset = static_cast<int32_t>(s.TCPSequence - c.NextSequence);
  std::span<const uint8_t> fresh = s.Data;
  if (offset > 0) {
    // A hole: the bytes between were not captured, and the pending message
    // cannot be completed. Read the segment as a new start.
    ++malformed_;
    conns_.erase(it);
    Consume(s, deliver);
    return;
  }
  if (offset < 0) {
    const auto repeated = static_cast<size_t>(-static_cast<int64_t>(offset));
    if (repeated >= fresh.size()) {
      if (closes && repeated == fresh.size()) conns_.erase(it);
      return;  // a retransmission of bytes already taken
    }
    fresh = fresh.subspan(repeated);
  }
  if (c.Pending.size() + fresh.size() > kMaxPending) {
    ++malformed_;  // a message longer than the buffer
    conns_.erase(it);
    return;
  }
  c.Pending.insert(c.Pending.end(), fresh.begin(), fresh.end());
  c.NextSequence += static_cast<uint32_t>(fresh.size());
  c.LastUse = clock_;

  bool bad = false;
  const size_t used = deliverWhole(c.Pending, deliver, &bad);
  if (bad || closes) {
    if (!bad && used < c.Pending.size()) ++malformed_;  // closed in the middle of a message
    conns_.erase(it);
    return;
  }
  c.Pending.erase(c.Pending.begin(), c.Pending.begin() + static_cast<std::ptrdiff_t>(used));
  if (c.Pending.empty()) conns_.erase(it);
}

}  // namespace kvor::signalling
