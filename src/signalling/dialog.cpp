#include "signalling/dialog.hpp"

#include <algorithm>

#include "signalling/errors.hpp"
#include "signalling/sdp.hpp"
#include "signalling/text.hpp"

namespace kvor::signalling {

namespace {

constexpr int kFirstSuccess = 200;
constexpr int kFirstFailure = 300;
constexpr int kTrying = 100;

// "user@host", or whichever of the two the address has.
std::string addressText(const SIPAddress& a) {
  if (a.User.empty()) return std::string(a.Host);
  if (a.Host.empty()) return std::string(a.User);
  std::string s;
  s.reserve(a.User.size() + 1 + a.Host.size());
  s.append(a.User).append("@").append(a.Host);
  return s;
}

// The From tag of a message; empty when it has none or the header is damaged.
std::string_view fromTag(const SIPMessage& m) {
  auto a = ParseSIPAddress(m.From);
  return a ? a->Tag : std::string_view{};
}

bool hasToTag(const SIPMessage& m) {
  auto a = ParseSIPAddress(m.To);
  return a && !a->Tag.empty();
}

// Whether the body is a session description: Content-Type application/sdp
// (parameters allowed), or no Content-Type and a body that begins with v=.
bool carriesSDP(const SIPMessage& m) {
  if (m.Body.empty()) return false;
  if (m.ContentType.empty()) return m.Body.starts_with("v=");
  const std::string_view type = Trim(m.ContentType.substr(0, m.ContentType.find(';')));
  return EqualFold(type, "application/sdp");
}

// Messages whose description is an offer or an answer: INVITE, ACK, UPDATE
// and PRACK, and the provisional and success responses (183, 200, ...).
bool mayAnnounce(const SIPMessage& m) {
  if (!m.IsRequest) return m.StatusCode > kTrying && m.StatusCode < kFirstFailure;
  return m.Method == "INVITE" || m.Method == "ACK" || m.Method == "UPDATE" || m.Method == "PRACK";
}

}  // namespace

const MediaFormat* MediaEndpoint::Format(uint8_t payloadType) const {
  for (const MediaFormat& f : Formats)
    if (f.PayloadType == payloadType) return &f;
  return nullptr;
}

size_t DialogTracker::EndpointHash::operator()(const EndpointKey& k) const {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the address bytes and port
  for (size_t i = 0; i < k.IPLen; ++i) h = (h ^ k.IP[i]) * 1099511628211ull;
  h = (h ^ k.Port) * 1099511628211ull;
  return static_cast<size_t>(h);
}

DialogTracker::EndpointKey DialogTracker::keyOf(const core::UDPAddr& a) {
  EndpointKey k;
  if (a.IsV4()) {
    const auto b = a.V4Bytes();
    std::copy(b.begin(), b.end(), k.IP.begin());
    k.IPLen = 4;
  } else if (a.IPLen == 16) {
    k.IP = a.IP;
    k.IPLen = 16;
  }
  k.Port = static_cast<uint16_t>(a.Port);
  return k;
}

bool DialogTracker::ProcessBytes(std::span<const uint8_t> bytes, core::TimePoint at) {
  if (!LooksLikeSIP(bytes)) return false;
  auto m = ParseSIPMessage(bytes);
  if (!m) {
    if (m.error().is(ErrNotSIP)) return false;
    ++counts_.MalformedSIP;
    return true;
  }
  Process(*m, at);
  return true;
}

Call* DialogTracker::startCall(const SIPMessage& m, core::TimePoint at) {
  auto from = ParseSIPAddress(m.From);
  auto to = ParseSIPAddress(m.To);
  if (!from || !to) {
    ++counts_.MalformedSIP;
    return nullptr;
  }
  if (calls_.size() >= kMaxCalls) {
    ++counts_.Messages;
    ++counts_.UntrackedCalls;
    return nullptr;
  }
  Call c;
  c.CallID = std::string(m.CallID);
  c.From = addressText(*from);
  c.To = addressText(*to);
  c.Start = at;
  calls_.push_back(std::move(c));
  states_.push_back(DialogState{std::string(from->Tag), m.CSeq, false});
  byCallID_.emplace(calls_.back().CallID, calls_.size() - 1);
  return &calls_.back();
}

void DialogTracker::Process(const SIPMessage& m, core::TimePoint at) {
  const bool invite = m.IsRequest && m.Method == "INVITE";
  auto it = byCallID_.find(m.CallID);
  size_t index = 0;
  if (it == byCallID_.end()) {
    // Only an INVITE opens a call; anything else of an unknown Call-ID
    // (REGISTER, OPTIONS, a call whose start was not captured) is read past.
    if (!invite || hasToTag(m)) {
      ++counts_.Messages;
      return;
    }
    if (!startCall(m, at)) return;
    index = calls_.size() - 1;
  } else {
    index = it->second;
  }
  ++counts_.Messages;
  Call& call = calls_[index];
  DialogState& st = states_[index];
  if (at > call.LastMessage) call.LastMessage = at;

  if (invite && m.CSeq > st.InviteCSeq && !hasToTag(m)) {
    // A new initial INVITE of the call: a retry after a challenge or a
    // redirect. Its responses are the call's from now on.
    st.InviteCSeq = m.CSeq;
    if (call.EndedBy == CallEnd::Rejected) {
      call.End.reset();
      call.EndedBy = CallEnd::None;
      call.Status = 0;
    }
  }

  const std::string_view tag = fromTag(m);
  const bool fromCaller = st.CallerTag.empty() || tag == st.CallerTag;
  const Party sender = (m.IsRequest == fromCaller) ? Party::Caller : Party::Callee;

  if (m.IsRequest) {
    if (m.Method == "BYE" && !call.End) {
      call.End = at;
      call.EndedBy = CallEnd::Bye;
    } else if (m.Method == "CANCEL" && !call.End && !call.Answer) {
      call.End = at;
      call.EndedBy = CallEnd::Cancel;
      st.Cancelled = true;
    }
  } else if (m.CSeqMethod == "INVITE" && m.CSeq == st.InviteCSeq) {
    if (m.StatusCode >= kFirstSuccess && m.StatusCode < kFirstFailure) {
      if (!call.Answer) call.Answer = at;
      if (call.Status == 0) call.Status = m.StatusCode;
    } else if (m.StatusCode >= kFirstFailure) {
      if (call.Status == 0) call.Status = m.StatusCode;
      if (!call.End) {
        call.End = at;
        call.EndedBy = st.Cancelled ? CallEnd::Cancel : CallEnd::Rejected;
      }
    }
  }

  if (mayAnnounce(m) && carriesSDP(m)) announce(index, sender, m);
}

void DialogTracker::announce(size_t callIndex, Party owner, const SIPMessage& m) {
  auto sdp = ParseSDP(m.Body);
  if (!sdp) {
    ++counts_.MalformedSDP;
    return;
  }
  std::vector<MediaEndpoint> media;
  media.reserve(sdp->Media.size());
  for (const SDPMedia& s : sdp->Media) {
    MediaEndpoint e;
    e.Address = s.Address;
    e.Media = std::string(s.Media);
    e.TelephoneEvent = s.TelephoneEvent;
    e.Formats.reserve(s.Formats.size());
    for (const SDPFormat& f : s.Formats) {
      e.Formats.push_back(MediaFormat{f.PayloadType, std::string(f.Encoding), f.ClockRate, f.Channels});
    }
    media.push_back(std::move(e));
  }
  auto& slot = calls_[callIndex].Media[static_cast<size_t>(owner)];
  slot = std::move(media);
  for (size_t i = 0; i < slot.size(); ++i) {
    const core::UDPAddr& a = slot[i].Address;
    // A rejected stream (port 0) or a held one (an unspecified address)
    // receives nothing.
    if (a.IPLen == 0 || a.Port == 0 || a.IsUnspecified()) continue;
    endpoints_[keyOf(a)] = EndpointRef{callIndex, owner, i};
  }
}

std::optional<MediaMatch> DialogTracker::FindMedia(const core::UDPAddr& destination) const {
  if (destination.IPLen == 0 || endpoints_.empty()) return std::nullopt;
  const EndpointKey key = keyOf(destination);
  auto it = endpoints_.find(key);
  if (it == endpoints_.end()) return std::nullopt;
  const EndpointRef& r = it->second;
  const auto& media = calls_[r.CallIndex].Media[static_cast<size_t>(r.Owner)];
  // A later description of the party may have replaced the one announced.
  if (r.Index >= media.size() || !(keyOf(media[r.Index].Address) == key)) return std::nullopt;
  return MediaMatch{r.CallIndex, r.Owner, &media[r.Index]};
}

}  // namespace kvor::signalling
