// SIP messages (RFC 3261): the start line, the header fields a call tracker
// reads, and the body.
//
//   Request:   INVITE sip:bob@biloxi.example.com SIP/2.0
//   Response:  SIP/2.0 180 Ringing
//   then header fields "Name: value" (a line that starts with a space or tab
//   continues the one before), an empty line, and the body.
//
// Header names are compared without regard to case, and the compact forms of
// RFC 3261 section 7.3.3 and its extensions stand for the full names (i
// Call-ID, f From, t To, l Content-Length, c Content-Type, m Contact, v Via,
// ...). Lines may end with CRLF or a bare LF.
//
// A SIPMessage is a view: every string_view in it points into the bytes it
// was parsed from, which the caller keeps alive while it reads the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace kvor::signalling {

// The longest header section (start line, header fields and the empty line)
// read: real messages stay far below it, and a stream connection waiting
// for the end of a head holds at most this much for it.
inline constexpr size_t kMaxSIPHeadSize = 32 * 1024;
// The most header fields one message may carry.
inline constexpr size_t kMaxSIPHeaderFields = 256;
// The largest body a Content-Length may announce.
inline constexpr uint32_t kMaxSIPBodySize = 64 * 1024;

struct SIPMessage {
  bool IsRequest = false;
  std::string_view Method;      // requests: "INVITE", "BYE", ...
  std::string_view RequestURI;  // requests
  int StatusCode = 0;           // responses: 100 to 699
  std::string_view Reason;      // responses: the reason phrase (may be empty)

  // The header fields the call tracker reads (the first of each, trimmed).
  // Call-ID, From, To and CSeq are present in every message parsed.
  std::string_view CallID;
  std::string_view From;
  std::string_view To;
  uint32_t CSeq = 0;             // the CSeq number
  std::string_view CSeqMethod;   // the CSeq method: what a response answers
  std::string_view ContentType;  // empty when absent
  std::optional<uint32_t> ContentLength;
  size_t HeaderFields = 0;  // every header field, counted

  std::string_view Body;  // Content-Length bytes, or the rest of a datagram
  size_t Size = 0;        // bytes of the whole message, body included
};

// Whether data begins with a SIP start line: "SIP/2.0 " and a status code,
// or an upper-case method token followed by a request line that ends in
// " SIP/2.0". Looks at the first line only; cheap enough for every datagram
// that is neither RTP nor RTCP.
bool LooksLikeSIP(std::span<const uint8_t> data);

// Parses one message from a datagram (or a whole message cut from a stream).
// Without Content-Length the body is the rest of data; with it, exactly that
// many bytes, and bytes after them are not part of the message (RFC 3261
// 18.3). Errors: ErrNotSIP when the start line is not SIP; ErrMalformedSIP
// with the reason ("SIP message without Call-ID", "Content-Length 300
// exceeds the 120 body bytes present", ...).
core::Result<SIPMessage> ParseSIPMessage(std::span<const uint8_t> data);

// Frames messages on a stream (SIP over TCP, RFC 3261 18.3): the length of
// the complete message at the front of data, or nothing when more bytes are
// needed (no end of the header section yet, or a body still short). A
// missing Content-Length means an empty body. Errors as ParseSIPMessage,
// and ErrMalformedSIP when the header section outgrows kMaxSIPHeadSize.
core::Result<std::optional<size_t>> SIPMessageLength(std::span<const uint8_t> data);

// A From or To header value taken apart:
//   "Alice" <sip:alice@atlanta.example.com:5060;transport=udp>;tag=1928301774
// gives User "alice", Host "atlanta.example.com", Tag "1928301774". The
// scheme (sip:, sips:, tel:), a password, the port, URI parameters and
// headers are left out; an IPv6 host keeps its brackets. A tel: URI gives
// its number as User and no Host.
struct SIPAddress {
  std::string_view User;
  std::string_view Host;
  std::string_view Tag;
};
core::Result<SIPAddress> ParseSIPAddress(std::string_view value);

}  // namespace kvor::signalling
