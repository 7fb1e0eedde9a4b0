/*
 * Checks the SIP message functions. LooksLikeSIP judges bytes by their start line alone,
 * SIPMessageLength frames one message at the front of a byte stream, ParseSIPMessage reads a whole
 * message into a record of views into its input, and ParseSIPAddress splits a From or To value
 * into user, host and tag. The tests cover compact header names, folded headers, bare line feeds,
 * Content-Length framing with trailing bytes, and the limits on header count, header section size
 * and body length, checking each error's kind and, where given, its exact message.
 */
#include "signalling/sip.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signalling/errors.hpp"
#include "support/sip_builder.hpp"

namespace kvor::signalling {
namespace {

using testing::AsBytes;

// The record holds views of s, which the caller keeps.
core::Result<SIPMessage> parse(const std::string& s) { return ParseSIPMessage(AsBytes(s)); }

// The INVITE of RFC 3261 section 24.2 (F1) in compact form, with a body.
const std::string kCompactInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "v: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bKnashds8\r\n"
    "Max-Forwards: 70\r\n"
    "t: Bob <sip:bob@biloxi.example.com>\r\n"
    "f: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "i: a84b4c76e66710\r\n"
    "CSeq: 314159 INVITE\r\n"
    "m: <sip:alice@pc33.atlanta.example.com>\r\n"
    "c: application/sdp\r\n"
    "l: 4\r\n"
    "\r\n"
    "v=0\r\n"
    "trailing bytes after the body";

TEST(ParseSIPMessage, RequestInCompactForm) {
  auto m = parse(kCompactInvite);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->IsRequest);
  EXPECT_EQ(m->Method, "INVITE");
  EXPECT_EQ(m->RequestURI, "sip:bob@biloxi.example.com");
  // Compact names map to the full fields: i is Call-ID, f From, t To, c Content-Type and l
  // Content-Length.
  EXPECT_EQ(m->CallID, "a84b4c76e66710");
  // From keeps its whole value, tag parameter included; splitting it up is left to
  // ParseSIPAddress.
  EXPECT_EQ(m->From, "Alice <sip:alice@atlanta.example.com>;tag=1928301774");
  EXPECT_EQ(m->To, "Bob <sip:bob@biloxi.example.com>");
  EXPECT_EQ(m->CSeq, 314159u);
  EXPECT_EQ(m->CSeqMethod, "INVITE");
  EXPECT_EQ(m->ContentType, "application/sdp");
  EXPECT_EQ(m->ContentLength, 4u);
  // Nine header lines are counted: Via, Max-Forwards, To, From, Call-ID, CSeq, Contact,
  // Content-Type and Content-Length.
  EXPECT_EQ(m->HeaderFields, 9u);
  // The body is Content-Length bytes; what follows is not part of the message.
  EXPECT_EQ(m->Body, "v=0\r");
  // Size ends at the body's last byte, the offset of v=0 plus the 4 body bytes, so the trailing
  // text is left over for whatever reads next.
  EXPECT_EQ(m->Size, kCompactInvite.find("v=0") + 4);
}

TEST(ParseSIPMessage, ResponseWithFoldedHeaderAndBareLineFeeds) {
  // Lower- and upper-case header names, a continuation line that starts with spaces, extra spaces
  // inside CSeq and line-feed-only line ends must all be accepted.
  const std::string text =
      "SIP/2.0 486 Busy Here\n"
      "call-id: 3848276298220188511@atlanta.example.com\n"
      "FROM: <sip:alice@atlanta.example.com>\n"
      "  ;tag=9fxced76sl\n"
      "To: <sip:bob@biloxi.example.com>;tag=8321234356\n"
      "Cseq:  1   INVITE\n"
      "\n";
  auto m = parse(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->IsRequest);
  EXPECT_EQ(m->StatusCode, 486);
  EXPECT_EQ(m->Reason, "Busy Here");
  EXPECT_EQ(m->CallID, "3848276298220188511@atlanta.example.com");
  // The runs of spaces around CSeq's number and method are skipped, giving 1 and INVITE.
  EXPECT_EQ(m->CSeq, 1u);
  EXPECT_EQ(m->CSeqMethod, "INVITE");
  // With no Content-Length header the optional stays empty and the body is empty.
  EXPECT_FALSE(m->ContentLength);
  EXPECT_TRUE(m->Body.empty());
  // The folded value runs over the line end.
  auto from = ParseSIPAddress(m->From);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->Tag, "9fxced76sl");
}

TEST(LooksLikeSIP, StartLines) {
  struct Case {
    const char* name;
    std::string input;
    bool want;
  };
  // Only the start line is judged: a request needs an upper-case method, a URI and SIP/2.0, a
  // response needs SIP/2.0 and a status code of digits, and the line must end with a line feed;
  // blank keep-alive lines do not count.
  const std::vector<Case> cases = {
      {"request", "OPTIONS sip:carol@chicago.example.com SIP/2.0\r\nVia: x\r\n", true},
      {"request with bare line feed", "BYE sip:a@b SIP/2.0\n", true},
      {"extension method", "X-FOO sip:a@b SIP/2.0\r\n", true},
      {"response", "SIP/2.0 200 OK\r\n", true},
      {"response without reason", "SIP/2.0 180\r\n", true},
      {"HTTP request", "GET / HTTP/1.1\r\n", false},
      {"lower-case method", "invite sip:a@b SIP/2.0\r\n", false},
      {"request line not ended", "INVITE sip:a@b SIP/2.0", false},
      {"version of another protocol", "INVITE sip:a@b SIP/3.0\r\n", false},
      {"status code not digits", "SIP/2.0 2x0 OK\r\n", false},
      {"RTP header", std::string("\x80\x00\x00\x01\x00\x00\x00\xa0\x12\x34\x56\x78", 12), false},
      {"keep-alive", "\r\n\r\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikeSIP(AsBytes(c.input)), c.want);
  }
}

TEST(ParseSIPMessage, MalformedMessages) {
  const std::string head =
      "INVITE sip:bob@b SIP/2.0\r\nCall-ID: c1\r\nFrom: <sip:a@a>;tag=1\r\nTo: <sip:b@b>\r\nCSeq: 1 "
      "INVITE\r\n";
  std::string manyFields = head;
  // Hundreds of padding fields push the count past the 256 allowed.
  for (int i = 0; i < 300; ++i) manyFields += "X-Pad: " + std::to_string(i) + "\r\n";
  // A single 40000-byte Subject makes the header section larger than the size limit.
  const std::string hugeHeader = head + "Subject: " + std::string(40000, 'x') + "\r\n\r\n";

  struct Case {
    const char* name;
    std::string input;
    const core::ErrorKind* want;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"not SIP", "HTTP/1.1 200 OK\r\n\r\n", &ErrNotSIP, "not a SIP message"},
      {"body cut short", head + "Content-Length: 300\r\n\r\nv=0\r\n", &ErrMalformedSIP,
       "SIP Content-Length 300 exceeds the 5 body bytes present"},
      {"cut inside the headers", head.substr(0, head.size() - 10), &ErrMalformedSIP,
       "SIP header section without its closing empty line"},
      {"no Call-ID", "BYE sip:b@b SIP/2.0\r\nFrom: <sip:a@a>\r\nTo: <sip:b@b>\r\nCSeq: 2 BYE\r\n\r\n",
       &ErrMalformedSIP, "SIP message without Call-ID"},
      {"no CSeq", "BYE sip:b@b SIP/2.0\r\ni: c\r\nf: <sip:a@a>\r\nt: <sip:b@b>\r\n\r\n", &ErrMalformedSIP,
       "SIP message without CSeq"},
      {"CSeq without method",
       "BYE sip:b@b SIP/2.0\r\ni: c\r\nf: <sip:a@a>\r\nt: <sip:b@b>\r\nCSeq: 7\r\n\r\n", &ErrMalformedSIP,
       ""},
      {"CSeq not a number",
       "BYE sip:b@b SIP/2.0\r\ni: c\r\nf: <sip:a@a>\r\nt: <sip:b@b>\r\nCSeq: x BYE\r\n\r\n", &ErrMalformedSIP,
       "SIP CSeq \"x BYE\" is not a number and a method"},
      {"header line without colon", head + "Garbage line\r\n\r\n", &ErrMalformedSIP,
       "SIP header line \"Garbage line\" has no colon"},
      {"continuation first", "SIP/2.0 200 OK\r\n folded\r\n\r\n", &ErrMalformedSIP, ""},
      {"status code 99", "SIP/2.0 099 Low\r\n\r\n", &ErrMalformedSIP,
       "SIP status code \"099\" is not 100 to 699"},
      {"status code 700", "SIP/2.0 700 High\r\n\r\n", &ErrMalformedSIP, ""},
      {"Content-Length beyond the limit", head + "Content-Length: 65537\r\n\r\n", &ErrMalformedSIP,
       "SIP Content-Length \"65537\" is not a number up to 65536"},
      {"Content-Length negative", head + "l: -1\r\n\r\n", &ErrMalformedSIP, ""},
      {"request line without Request-URI", "INVITE  SIP/2.0\r\n\r\n", &ErrMalformedSIP,
       "SIP request line without a Request-URI"},
      {"301 header fields", manyFields + "\r\n", &ErrMalformedSIP,
       "SIP message has more than 256 header fields"},
      {"header section of 40 KB", hugeHeader, &ErrMalformedSIP, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse(c.input);
    ASSERT_FALSE(m);
    // Each case names the error kind it expects: ErrNotSIP for the HTTP response, ErrMalformedSIP
    // for every other case.
    EXPECT_TRUE(m.error().is(*c.want)) << m.error().message();
    if (!c.message.empty()) { EXPECT_EQ(m.error().message(), c.message); }
  }
}

TEST(ParseSIPMessage, ContentLengthAtItsLimits) {
  const std::string head =
      "MESSAGE sip:b@b SIP/2.0\r\ni: c\r\nf: <sip:a@a>;tag=1\r\nt: <sip:b@b>\r\nCSeq: 1 MESSAGE\r\n";
  // 65536 is the largest Content-Length accepted, as the 65537 case above shows, and both it and
  // the value just below it must parse with the full body.
  for (size_t len : {size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(len);
    auto m = parse(head + "l: " + std::to_string(len) + "\r\n\r\n" + std::string(len, 'b'));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Body.size(), len);
  }
}

TEST(SIPMessageLength, FramesMessagesOnAStream) {
  testing::SipDialog d;
  const std::string withBody = testing::SipRequest("INVITE", d, "v=0\r\n");
  const std::string bye = testing::SipRequest("BYE", d);
  const std::string noLength =
      "SIP/2.0 200 OK\r\ni: c\r\nf: <sip:a@a>\r\nt: <sip:b@b>\r\nCSeq: 1 BYE\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::optional<size_t> want;
  };
  // nullopt means more bytes are needed; an error comes only when the bytes can never become SIP
  // or the head grows too large.
  const std::vector<Case> cases = {
      {"whole", withBody, withBody.size()},
      {"two messages: the first", withBody + bye, withBody.size()},
      {"body not all there", withBody.substr(0, withBody.size() - 1), std::nullopt},
      {"head not ended", withBody.substr(0, withBody.find("\r\n\r\n") + 2), std::nullopt},
      {"start line not ended", "INVITE sip:bob@bil", std::nullopt},
      {"no Content-Length: empty body", noLength + "X", noLength.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = SIPMessageLength(AsBytes(c.input));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }

  // The head never ends, and its Subject alone holds kMaxSIPHeadSize bytes, so framing fails
  // instead of waiting for more input.
  auto tooBig =
      SIPMessageLength(AsBytes("INVITE sip:b@b SIP/2.0\r\nSubject: " + std::string(kMaxSIPHeadSize, 'x')));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "SIP header section exceeds 32768 bytes");
  // Bytes that cannot begin a SIP start line give ErrNotSIP rather than a request for more bytes.
  auto notSIP = SIPMessageLength(AsBytes("\x16\x03\x01 TLS"));
  ASSERT_FALSE(notSIP);
  EXPECT_TRUE(notSIP.error().is(ErrNotSIP));
}

TEST(ParseSIPAddress, Forms) {
  struct Case {
    const char* name;
    std::string input;
    std::string user, host, tag;
  };
  // Host keeps IPv6 brackets, while the port, the password and the URI parameters are dropped. The
  // tag is read after the closing angle bracket, its name matched in any case, and tag-like text
  // inside the quoted display name is ignored. A tel URI yields its number as User and no host.
  const std::vector<Case> cases = {
      {"name-addr", "\"Alice\" <sip:alice@atlanta.example.com:5060;transport=udp>;tag=1928301774", "alice",
       "atlanta.example.com", "1928301774"},
      {"display name with brackets and escapes", R"("A \"<x>\" ;tag=no" <sips:a@h>;TAG=t1)", "a", "h", "t1"},
      {"addr-spec with tag", "sip:+15551234@gw.example.com;tag=88", "+15551234", "gw.example.com", "88"},
      {"password and IPv6 host", "<sip:carol:secret@[2001:db8::10]:5070>", "carol", "[2001:db8::10]", ""},
      {"host only", "<sip:proxy.example.com;lr>", "", "proxy.example.com", ""},
      {"tel URI", "<tel:+358-555-1234567;postd=pp22>;tag=x", "+358-555-1234567", "", "x"},
      {"URI headers", "<sip:b@h?subject=x>", "b", "h", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseSIPAddress(c.input);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->User, c.user);
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Tag, c.tag);
  }
  // Each bad input must fail as ErrMalformedSIP: an unclosed angle bracket or quote, a bracketed
  // value with no scheme, an empty host, an unclosed IPv6 bracket, or nothing at all.
  for (const char* bad :
       {"<sip:a@h", "\"unterminated <sip:a@h>", "<alice>", "<sip:a@>", "<sip:a@[::1>", ""}) {
    SCOPED_TRACE(bad);
    auto a = ParseSIPAddress(bad);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().is(ErrMalformedSIP));
  }
}

}  // namespace
}  // namespace kvor::signalling
