// SIP messages and session descriptions for tests, as text with CRLF line
// ends and a Content-Length that matches the body.
//
//   SipDialog d;                              // Alice calls Bob
//   std::string offer = Sdp("10.0.0.1", {{40000, {0, 101}, {"101 telephone-event/8000"}}});
//   std::string invite = SipRequest("INVITE", d, offer);
//   d.ToTag = "314159";
//   std::string ok = SipResponse(200, "OK", d, "INVITE", Sdp("10.0.0.2", {{50000}}));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kvor::testing {

struct SipDialog {
  std::string CallID = "a84b4c76e66710@pc33.atlanta.example.com";
  std::string From = "alice@atlanta.example.com";
  std::string FromTag = "1928301774";
  std::string To = "bob@biloxi.example.com";
  std::string ToTag;  // empty until the callee answers
  uint32_t CSeq = 1;
};

// A request of the dialog: Via, Max-Forwards, From, To, Call-ID, CSeq (the
// dialog's number and the method), Contact, and Content-Type
// application/sdp with Content-Length when there is a body.
std::string SipRequest(const std::string& method, const SipDialog& d, const std::string& body = "");
// A response to the dialog's request cseqMethod.
std::string SipResponse(int code, const std::string& reason, const SipDialog& d,
                        const std::string& cseqMethod, const std::string& body = "");

struct SdpMediaLine {
  SdpMediaLine(uint16_t port, std::vector<int> payloadTypes = {0}, std::vector<std::string> rtpMaps = {})
      : Port(port), PayloadTypes(std::move(payloadTypes)), RtpMaps(std::move(rtpMaps)) {}
  uint16_t Port = 0;
  std::vector<int> PayloadTypes;
  std::vector<std::string> RtpMaps;  // "101 telephone-event/8000"
  std::string Media = "audio";
  std::string Address;  // a media-level c= address; empty: none
};
// v=, o=, s=, c=IN IP4|IP6 address (session level), t=, then each m= line
// with its c= and rtpmap lines.
std::string Sdp(const std::string& address, const std::vector<SdpMediaLine>& media);

std::vector<uint8_t> ToBytes(const std::string& s);
// A view of the string's bytes (valid while the string lives).
std::span<const uint8_t> AsBytes(const std::string& s);

}  // namespace kvor::testing
