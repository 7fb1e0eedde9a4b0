/*
 * Recognises SIP by its start line and reads a message's head. Header fields are read with
 * continuation lines unfolded and compact names expanded, but only Call-ID, From, To,
 * Content-Type, CSeq and Content-Length are kept, the first occurrence of each winning.
 * ParseSIPMessage reads one whole datagram, while SIPMessageLength frames messages in a byte
 * stream and answers nothing until a full message is buffered; both rely on parseHead.
 * ParseSIPAddress splits a From or To value into user, host and tag. The strings in the results
 * are views into the input bytes.
 */
#include "signalling/sip.hpp"

#include <array>

#include "core/format.hpp"
#include "signalling/errors.hpp"
#include "signalling/text.hpp"

namespace kvor::signalling {

namespace {

constexpr std::string_view kVersion = "SIP/2.0";
// "SIP/2.0 " and a three-digit status code.
constexpr size_t kStatusLineMin = 11;
// How far a request line is looked at for its " SIP/2.0" end; a longer
// Request-URI is not taken for SIP.
constexpr size_t kMaxRequestLine = 2048;
constexpr uint32_t kMinStatus = 100;
constexpr uint32_t kMaxStatus = 699;
// CSeq numbers are below 2^31 (RFC 3261 8.1.1.5).
constexpr uint32_t kMaxCSeq = 0x7FFFFFFF;

// The full names of the compact header forms (RFC 3261 section 7.3.3 and the
// extensions registered since).
constexpr std::array<std::pair<char, std::string_view>, 20> kCompactForms = {{
    {'a', "Accept-Contact"},
    {'b', "Referred-By"},
    {'c', "Content-Type"},
    {'d', "Request-Disposition"},
    {'e', "Content-Encoding"},
    {'f', "From"},
    {'i', "Call-ID"},
    {'j', "Reject-Contact"},
    {'k', "Supported"},
    {'l', "Content-Length"},
    {'m', "Contact"},
    {'n', "Identity-Info"},
    {'o', "Event"},
    {'r', "Refer-To"},
    {'s', "Subject"},
    {'t', "To"},
    {'u', "Allow-Events"},
    {'v', "Via"},
    {'x', "Session-Expires"},
    {'y', "Identity"},
}};

// A one-letter name maps case-insensitively to its full name, e.g. "f" or "F" to "From". A letter
// not in the table, or any longer name, comes back as given.
std::string_view fullName(std::string_view name) {
  if (name.size() != 1) return name;
  const char c = LowerASCII(name[0]);
  for (const auto& [compact, full] : kCompactForms)
    if (compact == c) return full;
  return name;
}

core::Error malformed(std::string message) { return core::Error(ErrMalformedSIP, std::move(message)); }

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Requires at least 11 bytes: "SIP/2.0", a space at offset 7 and three digits, e.g. "SIP/2.0 200
// OK". The reason phrase is left to startLine.
bool looksLikeStatusLine(std::string_view t) {
  return t.size() >= kStatusLineMin && t.substr(0, kVersion.size()) == kVersion && t[7] == ' ' &&
         isDigit(t[8]) && isDigit(t[9]) && isDigit(t[10]);
}

// An upper-case method token, a space, and a line that ends in " SIP/2.0".
bool looksLikeRequestLine(std::string_view t) {
  // The method token may hold only uppercase letters, '-' and '_'. The first line must then end
  // within kMaxRequestLine bytes, so a request whose line ending has not yet arrived is not
  // recognised here.
  size_t i = 0;
  while (i < t.size() && (isUpper(t[i]) || t[i] == '-' || t[i] == '_')) ++i;
  if (i == 0 || i == t.size() || t[i] != ' ') return false;
  std::string_view window = t.substr(0, kMaxRequestLine);
  const size_t end = window.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = window.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.size() > kVersion.size() + 1 && line.ends_with(kVersion) &&
         line[line.size() - kVersion.size() - 1] == ' ';
}

// The start line, the header fields read, and where the head ends.
struct Head {
  SIPMessage Msg;
  size_t Length = 0;  // start line through the empty line
};

core::Status startLine(std::string_view line, SIPMessage& m) {
  // Only a status line can begin with "SIP/2.0", since '/' ends a method token.
  // looksLikeStatusLine has then already ensured 11 bytes, so the substr past the version stays in
  // range.
  if (line.starts_with(kVersion)) {
    // SIP/2.0 SP Status-Code SP Reason-Phrase
    std::string_view rest = line.substr(kVersion.size() + 1);
    std::string_view code = SplitFirst(rest, ' ');
    const auto status = ParseDecimal(code, kMaxStatus);
    if (!status || *status < kMinStatus) {
      return core::Fail(malformed(core::Format("SIP status code \"%.*s\" is not 100 to 699",
                                               static_cast<int>(code.size()), code.data())));
    }
    m.IsRequest = false;
    m.StatusCode = static_cast<int>(*status);
    m.Reason = Trim(rest);
    return {};
  }
  // Method SP Request-URI SP SIP-Version
  std::string_view rest = line;
  // The request line splits at its first space (the method) and its last space (the version).
  // Everything between, trimmed, is the Request-URI, e.g. "INVITE sip:u@h SIP/2.0" gives
  // "sip:u@h".
  m.IsRequest = true;
  m.Method = SplitFirst(rest, ' ');
  const size_t lastSpace = rest.rfind(' ');
  if (lastSpace == std::string_view::npos || rest.substr(lastSpace + 1) != kVersion) {
    return core::Fail(malformed("SIP request line without its version"));
  }
  m.RequestURI = Trim(rest.substr(0, lastSpace));
  if (m.RequestURI.empty()) return core::Fail(malformed("SIP request line without a Request-URI"));
  return {};
}

// Reads one header field into m when it is one the tracker reads; the
// first occurrence of each counts.
core::Status headerField(std::string_view name, std::string_view value, SIPMessage& m) {
  const std::string_view full = fullName(name);
  auto set = [&](std::string_view& field) {
    if (field.empty()) field = value;
  };
  if (EqualFold(full, "Call-ID")) {
    set(m.CallID);
  } else if (EqualFold(full, "From")) {
    set(m.From);
  } else if (EqualFold(full, "To")) {
    set(m.To);
  } else if (EqualFold(full, "Content-Type")) {
    set(m.ContentType);
  } else if (EqualFold(full, "CSeq")) {
    // Only the first CSeq counts, and a later one is not even validated. "314159 INVITE" gives
    // CSeq 314159 and CSeqMethod "INVITE"; a number above 2^31-1 fails.
    if (!m.CSeqMethod.empty()) return {};
    std::string_view rest = value;
    std::string_view number = SplitFirst(rest, ' ');
    const auto n = ParseDecimal(number, kMaxCSeq);
    const std::string_view method = Trim(rest);
    if (!n || method.empty()) {
      return core::Fail(malformed(core::Format("SIP CSeq \"%.*s\" is not a number and a method",
                                               static_cast<int>(value.size()), value.data())));
    }
    m.CSeq = *n;
    m.CSeqMethod = method;
  } else if (EqualFold(full, "Content-Length")) {
    if (m.ContentLength) return {};
    const auto n = ParseDecimal(value, kMaxSIPBodySize);
    if (!n) {
      return core::Fail(
          malformed(core::Format("SIP Content-Length \"%.*s\" is not a number up to %u",
                                 static_cast<int>(value.size()), value.data(), kMaxSIPBodySize)));
    }
    m.ContentLength = *n;
  }
  return {};
}

// Parses the head of the message at the front of text. Nothing when text
// ends before the empty line that closes the head.
core::Result<std::optional<Head>> parseHead(std::string_view text) {
  // Three outcomes: an error (ErrNotSIP when the first line is neither form, otherwise
  // ErrMalformedSIP), an empty optional while the head is incomplete, or the parsed head.
  if (!looksLikeStatusLine(text) && !looksLikeRequestLine(text)) return core::Fail(ErrNotSIP);
  Head h;
  SIPMessage& m = h.Msg;
  std::string_view rest = text;
  if (auto st = startLine(NextLine(rest), m); !st) return core::Fail(st.error());

  // Each field waits in name and value until the next field line or the end of the head, because a
  // continuation line may still extend its value before headerField reads it.
  std::string_view name;
  std::string_view value;
  bool closed = false;
  while (!rest.empty()) {
    // Once a line would start past kMaxSIPHeadSize, reading stops. The head then counts as
    // unclosed and, the text being longer than the limit, fails below.
    const size_t lineStart = text.size() - rest.size();
    if (lineStart > kMaxSIPHeadSize) break;
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a line not yet ended
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(end + 1);
    if (line.empty()) {
      closed = true;
      break;
    }
    if (IsSpace(line.front())) {
      // Folded: the value runs on over the line end (a view of both lines).
      if (name.empty()) return core::Fail(malformed("SIP header section begins with a continuation line"));
      // Both lines lie in the same text, so the value is widened from its start to the end of the
      // continuation line, with the line break and leading whitespace kept inside the view.
      value =
          Trim(std::string_view(value.data(), static_cast<size_t>(line.data() + line.size() - value.data())));
      continue;
    }
    if (!name.empty()) {
      if (auto st = headerField(name, value, m); !st) return core::Fail(st.error());
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return core::Fail(
          malformed(core::Format("SIP header line \"%.*s\" has no colon",
                                 static_cast<int>(std::min<size_t>(line.size(), 40)), line.data())));
    }
    name = Trim(line.substr(0, colon));
    value = Trim(line.substr(colon + 1));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      return core::Fail(malformed("SIP header line with an empty or broken name"));
    }
    if (++m.HeaderFields > kMaxSIPHeaderFields) {
      return core::Fail(
          malformed(core::Format("SIP message has more than %zu header fields", kMaxSIPHeaderFields)));
    }
  }
  h.Length = text.size() - rest.size();
  // Without the empty line the head is incomplete, unless the text is already over the limit, in
  // which case more bytes could not help.
  if (!closed) {
    if (text.size() > kMaxSIPHeadSize) {
      return core::Fail(malformed(core::Format("SIP header section exceeds %zu bytes", kMaxSIPHeadSize)));
    }
    return std::optional<Head>();
  }
  if (h.Length > kMaxSIPHeadSize) {
    return core::Fail(
        malformed(core::Format("SIP header section of %zu bytes exceeds %zu", h.Length, kMaxSIPHeadSize)));
  }
  if (!name.empty()) {
    if (auto st = headerField(name, value, m); !st) return core::Fail(st.error());
  }
  // Mandatory headers are checked only once the head is closed, so a partial head is never
  // rejected for lacking them.
  if (m.CallID.empty()) return core::Fail(malformed("SIP message without Call-ID"));
  if (m.From.empty()) return core::Fail(malformed("SIP message without From"));
  if (m.To.empty()) return core::Fail(malformed("SIP message without To"));
  if (m.CSeqMethod.empty()) return core::Fail(malformed("SIP message without CSeq"));
  return std::optional<Head>(h);
}

}  // namespace

// A cheap first-byte test comes before the scan: a status line begins with 'S' and a request with
// an uppercase method letter.
bool LooksLikeSIP(std::span<const uint8_t> data) {
  const std::string_view t = AsText(data);
  if (t.empty()) return false;
  if (t[0] == 'S' && looksLikeStatusLine(t)) return true;
  return isUpper(t[0]) && looksLikeRequestLine(t);
}

core::Result<SIPMessage> ParseSIPMessage(std::span<const uint8_t> data) {
  const std::string_view text = AsText(data);
  auto head = parseHead(text);
  if (!head) return core::Fail(head.error());
  // A datagram holds the whole message, so a head without its empty line is malformed here rather
  // than incomplete.
  if (!*head) return core::Fail(malformed("SIP header section without its closing empty line"));
  SIPMessage m = (*head)->Msg;
  std::string_view body = text.substr((*head)->Length);
  // Content-Length cuts the body and ignores any bytes after it; without the header, the body runs
  // to the end of data. E.g. a 300-byte head, Content-Length 150 and 500 bytes give a 150-byte
  // Body and Size 450.
  if (m.ContentLength) {
    if (*m.ContentLength > body.size()) {
      return core::Fail(malformed(core::Format("SIP Content-Length %u exceeds the %zu body bytes present",
                                               *m.ContentLength, body.size())));
    }
    body = body.substr(0, *m.ContentLength);
  }
  m.Body = body;
  m.Size = (*head)->Length + body.size();
  return m;
}

core::Result<std::optional<size_t>> SIPMessageLength(std::span<const uint8_t> data) {
  const std::string_view text = AsText(data);
  // When the first line has no newline yet, text over kMaxRequestLine bytes or not starting with
  // an uppercase letter can never become SIP. Otherwise, empty input included, the caller waits
  // for more.
  if (text.find('\n') == std::string_view::npos) {
    // The start line is not whole yet: wait while it can still be SIP.
    if (text.size() > kMaxRequestLine || (!text.empty() && !isUpper(text[0]))) return core::Fail(ErrNotSIP);
    return std::optional<size_t>();
  }
  auto head = parseHead(text);
  if (!head) return core::Fail(head.error());
  if (!*head) return std::optional<size_t>();
  // A missing Content-Length counts as an empty body here. E.g. a 400-byte head with
  // Content-Length 200 gives nothing while 550 bytes are buffered and 600 once they are; bytes
  // past that are not counted.
  const size_t total = (*head)->Length + (*head)->Msg.ContentLength.value_or(0);
  if (total > data.size()) return std::optional<size_t>();
  return std::optional<size_t>(total);
}

core::Result<SIPAddress> ParseSIPAddress(std::string_view value) {
  auto bad = [](const char* why) { return core::Fail(core::Error(ErrMalformedSIP, why)); };
  std::string_view v = Trim(value);
  if (!v.empty() && v.front() == '"') {
    // A quoted display name may hold '<' and ';': skip it, escapes included.
    size_t i = 1;
    while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
    if (i >= v.size()) return bad("SIP address with an unterminated display name");
    v = v.substr(i + 1);
  }
  std::string_view uri;
  std::string_view params;
  // A '<' marks a name-addr: the URI lies between the brackets and the parameters follow '>'.
  // Otherwise the parameters start at the first ';'.
  if (const size_t lt = v.find('<'); lt != std::string_view::npos) {
    const size_t gt = v.find('>', lt);
    if (gt == std::string_view::npos) return bad("SIP address without its closing '>'");
    uri = v.substr(lt + 1, gt - lt - 1);
    params = v.substr(gt + 1);
  } else {
    // An addr-spec alone: parameters after it belong to the header.
    const size_t semi = v.find(';');
    uri = v.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  }
  uri = Trim(uri);
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("SIP address without a URI scheme");
  const std::string_view scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);

  SIPAddress a;
  // A tel URI has no host: its user is the number up to any ';' or '?', and an empty number fails
  // the user-or-host check below.
  if (EqualFold(scheme, "tel")) {
    a.User = rest.substr(0, rest.find_first_of(";?"));
  } else {
    // Userinfo before '@' keeps only the part before any ':'. A bracketed IPv6 host keeps its
    // brackets, and other hosts end at ':', ';' or '?'. E.g. "sip:u:pw@[2001:db8::1]:5060" gives
    // User "u" and Host "[2001:db8::1]".
    if (const size_t at = rest.find('@'); at != std::string_view::npos) {
      const std::string_view userinfo = rest.substr(0, at);
      a.User = userinfo.substr(0, userinfo.find(':'));
      rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest.front() == '[') {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos) return bad("SIP address with an unterminated IPv6 host");
      a.Host = rest.substr(0, close + 1);
    } else {
      a.Host = rest.substr(0, rest.find_first_of(":;?"));
    }
    if (a.Host.empty()) return bad("SIP address without a host");
  }
  if (a.User.empty() && a.Host.empty()) return bad("SIP address without a user or host");

  // Takes the first parameter whose name matches "tag" case-insensitively, e.g. ";tag=abc;x=1"
  // gives Tag "abc". Without one, Tag stays empty.
  while (!params.empty()) {
    std::string_view param = Trim(SplitFirst(params, ';'));
    std::string_view pname = Trim(SplitFirst(param, '='));
    if (EqualFold(pname, "tag")) {
      a.Tag = Trim(param);
      break;
    }
  }
  return a;
}

}  // namespace kvor::signalling
