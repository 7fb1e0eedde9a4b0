/*
 * Checks ParseSDP, which turns session description text into a list of media entries, each with
 * its protocol, a resolved address and the formats its m= line names. The first test shows how
 * these fit together: a media line takes the session-level c= address unless a c= under it
 * overrides it, and format details come either from static payload types or from rtpmap and fmtp
 * attributes. The other tests cover addresses that resolve to nothing and the exact error, always
 * of kind ErrMalformedSDP, for each way the text can break.
 */
#include "signalling/sdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signalling/errors.hpp"

namespace kvor::signalling {
namespace {

TEST(ParseSDP, MediaAddressesAndFormats) {
  const std::string text =
      "v=0\r\n"
      "o=alice 2890844526 2890844526 IN IP4 atlanta.example.com\r\n"
      "s=-\r\n"
      "c=IN IP4 192.0.2.101\r\n"
      "t=0 0\r\n"
      "m=audio 49172 RTP/AVP 0 8 97 101\r\n"
      "a=rtpmap:97 opus/48000/2\r\n"
      "a=fmtp:97 useinbandfec=1\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-16\r\n"
      "a=rtpmap:99 iLBC/8000\r\n"  // not listed on the m= line: read past
      "m=video 51372/2 RTP/AVP 31\r\n"
      "c=IN IP6 2001:db8::2\r\n"
      "m=image 0 udptl t38\r\n"
      "a=fmtp:t38 T38FaxVersion=0\r\n";
  auto d = ParseSDP(text);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Media.size(), 3u);

  const SDPMedia& audio = d->Media[0];
  EXPECT_EQ(audio.Media, "audio");
  EXPECT_EQ(audio.Protocol, "RTP/AVP");
  EXPECT_EQ(audio.Address.String(), "192.0.2.101:49172");  // the session's address, the m= port
  // Formats follow the order of the m= line, 0 8 97 101, and the rtpmap for 99 adds no entry
  // because 99 is not listed there.
  ASSERT_EQ(audio.Formats.size(), 4u);
  // Channels default to 1 where rtpmap gives none, and 97 takes its 2 from opus/48000/2.
  struct Want {
    uint8_t pt;
    std::string encoding;
    uint32_t clock;
    uint16_t channels;
    std::string params;
  };
  const std::vector<Want> want = {
      {0, "PCMU", 8000, 1, ""},  // static, from the table
      {8, "PCMA", 8000, 1, ""},
      {97, "opus", 48000, 2, "useinbandfec=1"},
      {101, "telephone-event", 8000, 1, "0-16"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio.Formats[i].PayloadType, want[i].pt);
    EXPECT_EQ(audio.Formats[i].Encoding, want[i].encoding);
    EXPECT_EQ(audio.Formats[i].ClockRate, want[i].clock);
    EXPECT_EQ(audio.Formats[i].Channels, want[i].channels);
    EXPECT_EQ(audio.Formats[i].Parameters, want[i].params);
  }
  // TelephoneEvent holds the payload type whose encoding is telephone-event, here 101.
  EXPECT_EQ(audio.TelephoneEvent, 101);
  EXPECT_EQ(audio.Format(97)->Encoding, "opus");
  // Format searches only the listed formats, so 99 gives null even though an rtpmap for it exists.
  EXPECT_EQ(audio.Format(99), nullptr);

  const SDPMedia& video = d->Media[1];
  EXPECT_EQ(video.Address.String(), "[2001:db8::2]:51372");  // its own c= wins
  // 51372/2 splits into Port 51372 and PortCount 2.
  EXPECT_EQ(video.PortCount, 2);
  ASSERT_EQ(video.Formats.size(), 1u);
  // Payload type 31 has no rtpmap, so its encoding and its 90000 clock come from the static table.
  EXPECT_EQ(video.Formats[0].Encoding, "H261");
  EXPECT_EQ(video.Formats[0].ClockRate, 90000u);
  // No format here is telephone-event, so the optional stays empty.
  EXPECT_FALSE(video.TelephoneEvent);

  const SDPMedia& image = d->Media[2];
  EXPECT_EQ(image.Port, 0);  // rejected
  EXPECT_EQ(image.Protocol, "udptl");
  // The t38 format is not a payload type number, and the list is left empty.
  EXPECT_TRUE(image.Formats.empty());
}

TEST(ParseSDP, AddressesThatMatchNothing) {
  // A host name, and a media line before any c= line.
  auto d = ParseSDP("v=0\nm=audio 4000 RTP/AVP 8\nc=IN IP4 media.example.com\nm=audio 4002 RTP/AVP 8\n");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Media.size(), 2u);
  // The first media line comes before any c= line, and the second line's c= names a host rather
  // than an IP literal; both leave IPLen at 0, meaning no address, while the port is still kept,
  // as 4002 shows. Bare line feeds are accepted as line ends.
  EXPECT_EQ(d->Media[0].Address.IPLen, 0);
  EXPECT_EQ(d->Media[1].Address.IPLen, 0);
  EXPECT_EQ(d->Media[1].Address.Port, 4002);
}

TEST(ParseSDP, Malformed) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // empty: only the kind is checked
  };
  // A valid prefix, so that each case fails on the one line it appends.
  const std::string v = "v=0\r\nc=IN IP4 10.0.0.1\r\n";
  std::string tooMany = v;
  // 65 m= lines, one more than the 64 the parser allows.
  for (int i = 0; i < 65; ++i) tooMany += "m=audio 4000 RTP/AVP 0\r\n";
  const std::vector<Case> cases = {
      {"empty", "", "SDP does not begin with v="},
      {"does not begin with v=", "o=- 1 1 IN IP4 h\r\nv=0\r\n", "SDP does not begin with v="},
      {"line without =", v + "m audio\r\n", "SDP line \"m audio\" is not <letter>=<value>"},
      {"port 70000", v + "m=audio 70000 RTP/AVP 0\r\n", "SDP m= port \"70000\" is not 0 to 65535"},
      {"port 65536", v + "m=audio 65536 RTP/AVP 0\r\n", "SDP m= port \"65536\" is not 0 to 65535"},
      {"port not a number", v + "m=audio 12ab RTP/AVP 0\r\n", "SDP m= port \"12ab\" is not 0 to 65535"},
      {"port negative", v + "m=audio -1 RTP/AVP 0\r\n", ""},
      {"port count 0", v + "m=audio 4000/0 RTP/AVP 0\r\n", "SDP m= port count \"0\" is not 1 to 65535"},
      {"no protocol", v + "m=audio 4000\r\n", ""},
      {"payload type 128", v + "m=audio 4000 RTP/AVP 128\r\n", "SDP m= payload type \"128\" is not 0 to 127"},
      {"rtpmap without clock", v + "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus\r\n", ""},
      {"rtpmap clock 0", v + "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/0\r\n", ""},
      {"rtpmap channels not a number", v + "m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/x\r\n", ""},
      {"rtpmap type 200", v + "m=audio 4000 RTP/AVP 96\r\na=rtpmap:200 opus/48000\r\n", ""},
      {"c= of another network", "v=0\r\nc=ATM NSAP 47.0005\r\n", ""},
      {"c= without address", "v=0\r\nc=IN IP4\r\n", ""},
      {"65 media lines", tooMany, "SDP has more than 64 m= lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ParseSDP(c.input);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(ErrMalformedSDP)) << d.error().message();
    if (!c.message.empty()) { EXPECT_EQ(d.error().message(), c.message); }
  }
}

}  // namespace
}  // namespace kvor::signalling
