/*
 * Assembles SIP requests, responses and SDP bodies as CRLF text from a SipDialog. Both kinds of
 * message share the Via, From, To, Call-ID and CSeq lines, and withBody adds the content headers,
 * the blank line and the body. Sdp writes the session lines and then each media section. ToBytes
 * and AsBytes hand the text to byte-based parsers.
 */
#include "support/sip_builder.hpp"

namespace kvor::testing {

namespace {

std::string addrType(const std::string& address) {
  return address.find(':') != std::string::npos ? "IP6" : "IP4";
}

// The Via branch and the From display name are fixed. The To tag appears only once ToTag is set,
// so a request sent before the answer carries none.
std::string commonHeaders(const SipDialog& d, const std::string& cseqMethod) {
  std::string s;
  s += "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds\r\n";
  s += "From: \"Alice\" <sip:" + d.From + ">;tag=" + d.FromTag + "\r\n";
  s += "To: <sip:" + d.To + ">";
  if (!d.ToTag.empty()) s += ";tag=" + d.ToTag;
  s += "\r\n";
  s += "Call-ID: " + d.CallID + "\r\n";
  s += "CSeq: " + std::to_string(d.CSeq) + " " + cseqMethod + "\r\n";
  return s;
}

std::string withBody(std::string head, const std::string& body) {
  // Content-Type appears only with a body, but Content-Length always does, as 0 when the body is
  // empty; the blank CRLF line ends the headers either way.
  if (!body.empty()) head += "Content-Type: application/sdp\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head + body;
}

}  // namespace

std::string SipRequest(const std::string& method, const SipDialog& d, const std::string& body) {
  // The Request-URI is the callee, d.To, and the CSeq line repeats this method.
  std::string s = method + " sip:" + d.To + " SIP/2.0\r\n";
  s += commonHeaders(d, method);
  s += "Max-Forwards: 70\r\n";
  s += "Contact: <sip:" + d.From + ">\r\n";
  return withBody(s, body);
}

// cseqMethod names the request being answered, so a 200 to an INVITE carries "CSeq: 1 INVITE".
std::string SipResponse(int code, const std::string& reason, const SipDialog& d,
                        const std::string& cseqMethod, const std::string& body) {
  std::string s = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  s += commonHeaders(d, cseqMethod);
  return withBody(s, body);
}

std::string Sdp(const std::string& address, const std::vector<SdpMediaLine>& media) {
  std::string s = "v=0\r\n";
  // The session id and version are fixed numbers; only the address changes.
  s += "o=- 2890844526 2890844526 IN " + addrType(address) + " " + address + "\r\n";
  s += "s=-\r\n";
  s += "c=IN " + addrType(address) + " " + address + "\r\n";
  s += "t=0 0\r\n";
  for (const SdpMediaLine& m : media) {
    // Payload types follow the profile in order, so port 40000 with {0, 101} gives "m=audio 40000
    // RTP/AVP 0 101".
    s += "m=" + m.Media + " " + std::to_string(m.Port) + " RTP/AVP";
    for (int pt : m.PayloadTypes) s += " " + std::to_string(pt);
    s += "\r\n";
    if (!m.Address.empty()) s += "c=IN " + addrType(m.Address) + " " + m.Address + "\r\n";
    for (const std::string& r : m.RtpMaps) s += "a=rtpmap:" + r + "\r\n";
  }
  return s;
}

std::vector<uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace kvor::testing
