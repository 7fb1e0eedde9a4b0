// What tshark reads of the SIP calls in a capture, for tests that compare
// the call list with an independent decoder.
#pragma once

#include <map>
#include <set>
#include <string>

namespace kvor::testing {

// One call as tshark's sip and sdp fields give it: From and To as
// user@host, the INVITE transaction's last final status (a challenged
// INVITE sent again ends with the answer to the second one), and the
// address:port pairs its descriptions announce.
struct TsharkCall {
  std::string From, To;
  int Status = 0;
  std::set<std::string> Media;
};

// Whether tshark is on PATH.
bool HaveTshark();

// The calls of capture by Call-ID, for every Call-ID with an INVITE.
// decodeAs: extra tshark options (e.g. "-d udp.port==5070,sip" for SIP on
// ports tshark does not know); the capture path must not contain a quote.
std::map<std::string, TsharkCall> TsharkSIPCalls(const std::string& capture,
                                                 const std::string& decodeAs = "");

}  // namespace kvor::testing
