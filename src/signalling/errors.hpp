// Errors of the signalling parsers.
//
// Each is one shared value compared by identity (err.is(ErrMalformedSIP));
// most are raised with a message that names the field, its value and the
// limit while keeping the identity.
#pragma once

#include "core/error.hpp"

namespace kvor::signalling {

// Bytes whose first line is not a SIP start line: another protocol, not a
// damaged SIP message. Nothing counts these.
inline constexpr core::ErrorKind ErrNotSIP{"not a SIP message"};
// A message whose start line is SIP but which cannot be read: a damaged
// start line or header, a missing mandatory header, a body shorter than its
// Content-Length, a header section over its limit.
inline constexpr core::ErrorKind ErrMalformedSIP{"malformed SIP message"};
// A session description that cannot be read: a line that is not "x=value",
// a bad port, connection address or rtpmap.
inline constexpr core::ErrorKind ErrMalformedSDP{"malformed SDP"};

}  // namespace kvor::signalling
