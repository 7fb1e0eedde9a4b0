#include "signalling/dialog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sip_builder.hpp"

namespace kvor::signalling {
namespace {

using testing::Sdp;
using testing::SipDialog;
using testing::SipRequest;
using testing::SipResponse;

core::TimePoint at(int ms) { return core::FromUnix(1'700'000'000, 0) + std::chrono::milliseconds(ms); }

core::UDPAddr v4(const char* ip, int port) {
  auto a = core::ResolveUDPAddr(std::string(ip) + ":" + std::to_string(port));
  EXPECT_TRUE(a);
  return *a;
}

// Feeds message text seen at ms; fails the test unless it was SIP.
void feed(DialogTracker& t, const std::string& text, int ms) {
  ASSERT_TRUE(t.ProcessBytes(testing::ToBytes(text), at(ms)));
}

const std::string kOffer = Sdp("10.0.0.1", {{40000, {0, 8, 101}, {"101 telephone-event/8000"}}});
const std::string kAnswer = Sdp("10.0.0.2", {{50000, {8}}});

TEST(DialogTracker, AnsweredCallEndedByBye) {
  DialogTracker t;
  SipDialog d;
  feed(t, SipRequest("INVITE", d, kOffer), 0);
  feed(t, SipRequest("INVITE", d, kOffer), 500);  // a retransmission
  feed(t, SipResponse(100, "Trying", d, "INVITE"), 510);
  d.ToTag = "a6c85cf";
  feed(t, SipResponse(180, "Ringing", d, "INVITE"), 600);
  feed(t, SipResponse(200, "OK", d, "INVITE", kAnswer), 2500);
  feed(t, SipResponse(200, "OK", d, "INVITE", kAnswer), 3000);  // retransmitted 200
  feed(t, SipRequest("ACK", d), 2510);
  // Bob hangs up: his BYE carries his tag in From.
  SipDialog fromBob = d;
  std::swap(fromBob.From, fromBob.To);
  std::swap(fromBob.FromTag, fromBob.ToTag);
  fromBob.CSeq = 1;
  feed(t, SipRequest("BYE", fromBob), 62500);
  feed(t, SipResponse(200, "OK", fromBob, "BYE"), 62510);

  ASSERT_EQ(t.Calls().size(), 1u);
  const Call& c = t.Calls()[0];
  EXPECT_EQ(c.CallID, d.CallID);
  EXPECT_EQ(c.From, "alice@atlanta.example.com");
  EXPECT_EQ(c.To, "bob@biloxi.example.com");
  EXPECT_EQ(c.Start, at(0));
  EXPECT_EQ(c.Answer, at(2500));
  EXPECT_EQ(c.End, at(62500));
  EXPECT_EQ(c.EndedBy, CallEnd::Bye);
  EXPECT_EQ(c.Status, 200);
  EXPECT_EQ(c.LastMessage, at(62510));
  EXPECT_EQ(t.Counts().Messages, 9u);
  EXPECT_EQ(t.Counts().MalformedSIP, 0u);

  // Media sent to Alice's address is named by her offer, to Bob's by his answer.
  auto toAlice = t.FindMedia(v4("10.0.0.1", 40000));
  ASSERT_TRUE(toAlice);
  EXPECT_EQ(toAlice->CallIndex, 0u);
  EXPECT_EQ(toAlice->Receiver, Party::Caller);
  EXPECT_EQ(toAlice->Endpoint->TelephoneEvent, 101);
  ASSERT_NE(toAlice->Endpoint->Format(0), nullptr);
  EXPECT_EQ(toAlice->Endpoint->Format(0)->Encoding, "PCMU");
  auto toBob = t.FindMedia(v4("10.0.0.2", 50000));
  ASSERT_TRUE(toBob);
  EXPECT_EQ(toBob->Receiver, Party::Callee);
  EXPECT_EQ(toBob->Endpoint->Format(8)->ClockRate, 8000u);
  EXPECT_EQ(toBob->Endpoint->Format(0), nullptr);
  EXPECT_FALSE(t.FindMedia(v4("10.0.0.2", 50002)));
  EXPECT_FALSE(t.FindMedia(v4("10.0.0.3", 50000)));
}

TEST(DialogTracker, RejectedCancelledAndRetriedCalls) {
  DialogTracker t;
  SipDialog busy;
  busy.CallID = "busy";
  SipDialog cancelled;
  cancelled.CallID = "cancelled";
  SipDialog retried;
  retried.CallID = "retried";

  feed(t, SipRequest("INVITE", busy, kOffer), 0);
  feed(t, SipRequest("INVITE", cancelled), 10);
  feed(t, SipRequest("INVITE", retried), 20);
  busy.ToTag = "b1";
  feed(t, SipResponse(486, "Busy Here", busy, "INVITE"), 300);
  feed(t, SipRequest("ACK", busy), 310);
  feed(t, SipRequest("CANCEL", cancelled), 4000);
  cancelled.ToTag = "c1";
  feed(t, SipResponse(200, "OK", cancelled, "CANCEL"), 4010);
  feed(t, SipResponse(487, "Request Terminated", cancelled, "INVITE"), 4020);
  // A challenge, then the INVITE again with credentials and the next CSeq.
  retried.ToTag = "r1";
  feed(t, SipResponse(407, "Proxy Authentication Required", retried, "INVITE"), 100);
  retried.ToTag.clear();
  retried.CSeq = 2;
  feed(t, SipRequest("INVITE", retried), 150);
  retried.ToTag = "r2";
  feed(t, SipResponse(200, "OK", retried, "INVITE", kAnswer), 900);

  ASSERT_EQ(t.Calls().size(), 3u);
  const Call& b = t.Calls()[0];
  EXPECT_EQ(b.Status, 486);
  EXPECT_EQ(b.EndedBy, CallEnd::Rejected);
  EXPECT_EQ(b.End, at(300));
  EXPECT_FALSE(b.Answer);

  const Call& c = t.Calls()[1];
  EXPECT_EQ(c.Status, 487);
  EXPECT_EQ(c.EndedBy, CallEnd::Cancel);
  EXPECT_EQ(c.End, at(4000));  // the CANCEL, not its response

  const Call& r = t.Calls()[2];
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Start, at(20));
  EXPECT_EQ(r.Answer, at(900));
  EXPECT_FALSE(r.End);
}

TEST(DialogTracker, LateOfferReInviteAndUpdate) {
  DialogTracker t;
  SipDialog d;
  feed(t, SipRequest("INVITE", d), 0);  // no offer: the 200 makes it
  d.ToTag = "t1";
  feed(t, SipResponse(200, "OK", d, "INVITE", kAnswer), 100);
  feed(t, SipRequest("ACK", d, kOffer), 110);  // the caller's answer rides on the ACK
  EXPECT_EQ(t.FindMedia(v4("10.0.0.1", 40000))->Receiver, Party::Caller);
  EXPECT_EQ(t.FindMedia(v4("10.0.0.2", 50000))->Receiver, Party::Callee);

  // The callee moves its media with a re-INVITE of its own.
  SipDialog fromBob = d;
  std::swap(fromBob.From, fromBob.To);
  std::swap(fromBob.FromTag, fromBob.ToTag);
  feed(t, SipRequest("INVITE", fromBob, Sdp("10.0.0.9", {{50010, {0}}})), 5000);
  // The caller's 200 to it answers from the caller's side.
  feed(t, SipResponse(200, "OK", fromBob, "INVITE", Sdp("10.0.0.1", {{40002, {0}}})), 5010);
  EXPECT_FALSE(t.FindMedia(v4("10.0.0.2", 50000)));  // replaced
  EXPECT_EQ(t.FindMedia(v4("10.0.0.9", 50010))->Receiver, Party::Callee);
  EXPECT_EQ(t.FindMedia(v4("10.0.0.1", 40002))->Receiver, Party::Caller);

  // An UPDATE from the caller.
  d.CSeq = 3;
  feed(t, SipRequest("UPDATE", d, Sdp("10.0.0.1", {{40004, {8}}})), 6000);
  EXPECT_EQ(t.FindMedia(v4("10.0.0.1", 40004))->Receiver, Party::Caller);
  EXPECT_EQ(t.Calls()[0].Status, 200);  // the re-INVITE's 200 changes nothing
  EXPECT_EQ(t.Calls()[0].Answer, at(100));
}

TEST(DialogTracker, CountsMalformedAndReadsPastWhatIsNoCall) {
  DialogTracker t;
  SipDialog d;
  // Not SIP: nothing counted.
  EXPECT_FALSE(t.ProcessBytes(testing::ToBytes("GET / HTTP/1.1\r\n\r\n"), at(0)));
  // SIP start line, damaged.
  EXPECT_TRUE(t.ProcessBytes(testing::ToBytes("INVITE sip:b@b SIP/2.0\r\nCall-ID: x\r\n\r\n"), at(0)));
  // A damaged session description: the call is kept, its media is not.
  feed(t, SipRequest("INVITE", d, "v=0\r\nm=audio 99999 RTP/AVP 0\r\n"), 0);
  // A From that is no address.
  SipDialog noAddress = d;
  noAddress.CallID = "other";
  std::string invite = SipRequest("INVITE", noAddress);
  const size_t from = invite.find("From: ");
  invite.replace(from, invite.find("\r\n", from) - from, "From: nothing");
  feed(t, invite, 0);
  // Requests of no known call, and responses.
  SipDialog other = d;
  other.CallID = "registration";
  feed(t, SipRequest("REGISTER", other), 0);
  feed(t, SipResponse(200, "OK", other, "REGISTER"), 0);

  EXPECT_EQ(t.Calls().size(), 1u);
  EXPECT_EQ(t.Counts().MalformedSIP, 2u);
  EXPECT_EQ(t.Counts().MalformedSDP, 1u);
  EXPECT_EQ(t.Counts().Messages, 3u);
  EXPECT_TRUE(t.Calls()[0].Media[0].empty());
}

}  // namespace
}  // namespace kvor::signalling
