/*
 * Encodes the run's final statistics as JSON through JSONWriter. JSONWriter appends to a raw
 * buffer and keeps a stack of open containers, which decides where commas, line breaks and
 * indentation go; it can hand the text to a sink in pieces. Numbers are laid out the ECMAScript
 * way from the shortest round-trip digits of std::to_chars. Strings take a fast path when every
 * byte stands for itself. WriteReportMembers writes every report member into an object the caller
 * has opened, and JSON::Encode and JSON::WriteFinal wrap it in one object with a final line break.
 */
#include "output/json.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>

#include "core/error.hpp"
#include "core/format.hpp"
#include "rtp/clock.hpp"
#include "rtp/events.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::output {

// ---- encoder ----------------------------------------------------------------

void JSONWriter::grow(size_t n) {
  // Capacity at least doubles and never drops below len_ + n or 256: with cap 256, len 250 and n
  // 24 it becomes max(512, 274) = 512.
  const size_t cap = std::max(cap_ * 2, std::max(len_ + n, size_t{256}));
  // The new bytes are left uninitialised; only the first len_ are copied over, and room's callers
  // write before they advance len_.
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (len_ != 0) std::memcpy(bigger.get(), data_.get(), len_);
  data_ = std::move(bigger);
  cap_ = cap;
}

// Only the text is reset; the buffer keeps its capacity, and the container stack is not touched.
std::string JSONWriter::Take() {
  std::string text(data_.get(), len_);
  len_ = 0;
  return text;
}

// Compact mode (indent 0) writes no break at all. With indent 2 at depth 2, n is 5: a line break
// and four spaces.
void JSONWriter::newline(size_t depth) {
  if (indent_ <= 0) return;
  const size_t n = 1 + depth * static_cast<size_t>(indent_);
  char* p = room(n);
  p[0] = '\n';
  std::memset(p + 1, ' ', n - 1);
  len_ += n;
}

// The sink must use the view before returning, because len_ goes back to 0 and the next writes
// overwrite the same bytes.
void JSONWriter::Flush() {
  if (!sink_ || len_ == 0) return;
  sink_(Text());
  len_ = 0;
}

// The flush check runs before any separator is written, so each piece handed to the sink ends just
// before a key or value.
void JSONWriter::beforeValue() {
  if (sink_ && len_ >= kSinkChunk) Flush();
  // A value right after its key takes no comma or line break, and it is not counted again: Key
  // already counted the member.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no enclosing container, so it gets no separator.
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.count > 0) put(',');
  ++level.count;
  // Depth is the number of open containers, so members of the outermost object are indented one
  // level.
  newline(stack_.size());
}

void JSONWriter::BeginObject() {
  beforeValue();
  put('{');
  // The level is pushed after the bracket, so the first member sees count 0 and gets no comma.
  stack_.push_back({false, 0});
}

void JSONWriter::BeginArray() {
  beforeValue();
  put('[');
  stack_.push_back({true, 0});
}

// An End with nothing open writes nothing. An empty container closes directly, as {} or [], while
// a filled one puts its bracket on a new line at the parent's depth.
void JSONWriter::close(char bracket) {
  if (stack_.empty()) return;
  const size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0) newline(stack_.size());
  put(bracket);
}

void JSONWriter::EndObject() { close('}'); }
void JSONWriter::EndArray() { close(']'); }

// Key goes through beforeValue, so the comma and line break come before the key. afterKey_ then
// stops the value from adding another.
void JSONWriter::Key(std::string_view key) {
  beforeValue();
  quoted(key);
  put(indent_ > 0 ? std::string_view(": ") : std::string_view(":"));
  afterKey_ = true;
}

void JSONWriter::String(std::string_view s) {
  beforeValue();
  quoted(s);
}

void JSONWriter::Int(int64_t v) {
  beforeValue();
  // A 64-bit integer needs at most 20 characters, so 24 always suffices. len_ is recomputed from
  // the end pointer relative to the buffer start.
  char* p = room(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - data_.get());
}

void JSONWriter::Uint(uint64_t v) {
  beforeValue();
  char* p = room(24);
  len_ = static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - data_.get());
}

void JSONWriter::Number(double v) {
  beforeValue();
  // room reserves kJSONNumberMax, which bounds everything WriteJSONNumber can emit.
  len_ = static_cast<size_t>(WriteJSONNumber(room(kJSONNumberMax), v) - data_.get());
}

void JSONWriter::Bool(bool v) {
  beforeValue();
  put(v ? std::string_view("true") : std::string_view("false"));
}

void JSONWriter::Null() {
  beforeValue();
  put(std::string_view("null"));
}

std::string FormatJSONNumber(double v) {
  char buf[kJSONNumberMax];
  return {buf, WriteJSONNumber(buf, v)};
}

char* WriteJSONNumber(char* out, double v) {
  const auto put = [&out](std::string_view s) { out = std::copy(s.begin(), s.end(), out); };
  const auto zeros = [&out](int n) { out = std::fill_n(out, n, '0'); };
  if (!std::isfinite(v)) {
    put("null");
    return out;
  }
  if (v == 0) {  // also -0, as ECMAScript prints it
    *out++ = '0';
    return out;
  }

  // The shortest digits that read back to v, in the form d[.ddd]e±XX: at most
  // 17 digits, so the longest result ("-0.00000" and 17 digits, or
  // "-d.dddddddddddddddde-308") fits in kJSONNumberMax.
  char sci[64];
  // Scientific format without a precision yields the shortest digits that read back to v: 1234.5
  // gives "1.2345e+03".
  const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[32];
  int k = 0;
  // The decimal point is dropped, so "1.2345e+03" leaves digits "12345" with k = 5 and p at the
  // 'e'.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  int exp10 = 0;
  // The '+' is skipped because from_chars accepts only a leading '-'; here exp10 = 3.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  const auto sz = [](int i) { return static_cast<size_t>(i); };

  // ECMAScript Number::toString: k digits, decimal point after n of them.
  const int n = exp10 + 1;
  // For 1234.5, n = 4 and k = 5, so the second branch writes "1234.5". For 1e-6, n = -5, so the
  // third branch writes "0.000001". For 2.5e-7, n = -6, so the last branch writes "2.5e-7". For
  // 1e21, n = 22, which also gives the exponent form "1e+21".
  if (k <= n && n <= 21) {
    put({digits, sz(k)});
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    put({digits, sz(n)});
    *out++ = '.';
    put({digits + n, sz(k - n)});
  } else if (-6 < n && n <= 0) {
    put("0.");
    zeros(-n);
    put({digits, sz(k)});
  } else {
    *out++ = digits[0];
    if (k > 1) {
      *out++ = '.';
      put({digits + 1, sz(k - 1)});
    }
    *out++ = 'e';
    *out++ = n - 1 >= 0 ? '+' : '-';
    // The exponent is written without padding, so "1e-06" from to_chars becomes "1e-6" here.
    out = std::to_chars(out, out + 4, std::abs(n - 1)).ptr;
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (truncated, overlong, surrogate, or beyond U+10FFFF).
size_t utf8Length(std::string_view s, size_t i, uint32_t& cp) {
  // The lead byte fixes the sequence length and the smallest code point that length may encode.
  // Anything smaller is an overlong form: C0 80 decodes to 0, which is below 0x80, so it is
  // rejected.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, min = 0x80, cp = b0 & 0x1fu;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, min = 0x800, cp = b0 & 0x0fu;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // Rejects a sequence cut off by the end of the string.
  if (s.size() - i < len) return 0;
  for (size_t j = 1; j < len; ++j) {
    const auto b = static_cast<unsigned char>(s[i + j]);
    // Every byte after the lead must be a continuation byte, 10xxxxxx.
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

// The reserve is exact when nothing needs escaping.
std::string QuoteJSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedJSONString(out, s);
  return out;
}

namespace {

// The characters a quoted string carries as they are: printable ASCII but the
// quote, the backslash and the three that HTML reads as markup.
constexpr std::array<bool, 256> kStandsForItself = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Returns the index of the first byte that needs escaping or decoding, or s.size() when none does.
size_t plainRun(std::string_view s, size_t i) {
  while (i < s.size() && kStandsForItself[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void JSONWriter::quoted(std::string_view s) {
  // The common case is copied straight into the buffer, with no temporary string.
  if (plainRun(s, 0) == s.size()) {  // the usual case: member names, codec names, addresses
    char* p = room(s.size() + 2);
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    len_ += s.size() + 2;
    return;
  }
  // Otherwise the escaped form is built separately and then copied in.
  std::string escaped;
  AppendQuotedJSONString(escaped, s);
  put(escaped);
}

void AppendQuotedJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters that stand for themselves goes in whole.
    const size_t plain = plainRun(s, i);
    out.append(s, i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t len = utf8Length(s, i, cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out += core::Format("\\u%04x", cp);
        i += len;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        out += core::Format("\\u%04x", unsigned{c});
        break;
      default:
        if (c < 0x20) {
          out += core::Format("\\u%04x", unsigned{c});
        } else {
          out += static_cast<char>(c);
        }
    }
    // Every ASCII case consumes exactly one byte.
    ++i;
  }
  out += '"';
}

namespace {

// value in decimal, zero-padded to width digits (value fits in width).
void appendDigits(std::string& out, uint32_t value, int width) {
  // Ten digits cover any uint32_t. Digits beyond width are dropped, so callers must pass values
  // that fit: value 7 with width 2 gives "07".
  char buf[10];
  for (int i = width - 1; i >= 0; --i, value /= 10) buf[i] = static_cast<char>('0' + value % 10);
  out.append(buf, static_cast<size_t>(width));
}

}  // namespace

// Built digit by digit: the packet log prints one per datagram.
std::string FormatUTC(core::TimePoint t, UTCPrecision precision) {
  using namespace std::chrono;
  // Flooring to whole days keeps times before the epoch on the right date, with a non-negative
  // time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{floor<microseconds>(t - day)};
  std::string out;
  // 27 is the length of the microsecond form, "YYYY-MM-DDTHH:MM:SS.ffffffZ".
  out.reserve(27);
  const int year = int{ymd.year()};
  // appendDigits cannot print a sign or a fifth digit, so years outside 0..9999 go through Format.
  if (year < 0 || year > 9999) {
    out += core::Format("%04d", year);
  } else {
    appendDigits(out, static_cast<uint32_t>(year), 4);
  }
  out += '-';
  appendDigits(out, unsigned{ymd.month()}, 2);
  out += '-';
  appendDigits(out, unsigned{ymd.day()}, 2);
  out += 'T';
  appendDigits(out, static_cast<uint32_t>(hms.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<uint32_t>(hms.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<uint32_t>(hms.seconds().count()), 2);
  const auto micros = static_cast<uint32_t>(hms.subseconds().count());
  if (precision == UTCPrecision::Millis) {
    out += '.';
    // The fraction is truncated, not rounded: 123999 µs prints as ".123".
    appendDigits(out, micros / 1000, 3);
  } else if (precision == UTCPrecision::Micros) {
    out += '.';
    appendDigits(out, micros, 6);
  }
  out += 'Z';
  return out;
}

// ---- the report -------------------------------------------------------------

namespace {

// One member of the object being written: its key and its value.
struct Members {
  // Each helper writes a key and then its value, so a Members may only be used while an object is
  // open in w.
  JSONWriter& w;
  void str(std::string_view key, std::string_view v) const {
    w.Key(key);
    w.String(v);
  }
  void uint(std::string_view key, uint64_t v) const {
    w.Key(key);
    w.Uint(v);
  }
  void sint(std::string_view key, int64_t v) const {
    w.Key(key);
    w.Int(v);
  }
  void num(std::string_view key, double v) const {
    w.Key(key);
    w.Number(v);
  }
  // v when there is one, else null.
  void optNum(std::string_view key, bool has, double v) const {
    w.Key(key);
    if (has) {
      w.Number(v);
    } else {
      w.Null();
    }
  }
  void boolean(std::string_view key, bool v) const {
    w.Key(key);
    w.Bool(v);
  }
  // A number, or null when there is none.
  void optional(std::string_view key, const std::optional<double>& v) const {
    w.Key(key);
    if (v) {
      w.Number(*v);
    } else {
      w.Null();
    }
  }
  // A text, or null when it is empty.
  void text(std::string_view key, std::string_view v) const {
    w.Key(key);
    if (v.empty()) {
      w.Null();
    } else {
      w.String(v);
    }
  }
};

// A stream's telephone events: code, start and duration of each.
void writeEvents(const Members& m, const std::vector<rtp::StreamEvent>& events) {
  // Callers write this array only when the stream has events, so the "events" key is absent rather
  // than empty.
  JSONWriter& w = m.w;
  w.Key("events");
  w.BeginArray();
  for (const rtp::StreamEvent& e : events) {
    w.BeginObject();
    m.str("event", rtp::TelephoneEventName(e.Event));
    m.str("start", FormatUTC(e.Start, UTCPrecision::Millis));
    m.num("duration_ms", e.DurationMs);
    w.EndObject();
  }
  w.EndArray();
}

// The loss behind a stream's voice quality, where it was rated.
void writeListenerLoss(const Members& m, const SSRCStats& s) {
  // Without a listener rating, none of these five keys is written, so their presence varies from
  // stream to stream.
  if (!s.Listener) return;
  const SSRCStats::ListenerLoss& l = *s.Listener;
  m.uint("late_packets", l.LatePackets);
  m.num("burst_ratio", l.BurstRatio);
  m.uint("loss_bursts", l.Bursts);
  m.num("burst_density_pct", l.BurstDensityPct);
  m.num("gap_density_pct", l.GapDensityPct);
}

// One call of the "calls" list; its streams by the rows of the snapshot.
void writeCall(const Members& m, const CallStats& c, const std::vector<SSRCStats>& rows) {
  JSONWriter& w = m.w;
  w.BeginObject();
  m.str("call_id", c.CallID);
  m.str("from", c.From);
  m.str("to", c.To);
  m.str("start", FormatUTC(c.Start, UTCPrecision::Millis));
  m.optional("setup_ms", c.Answer
                             ? std::optional<double>(static_cast<double>((*c.Answer - c.Start).count()) / 1e6)
                             : std::nullopt);
  w.Key("answer");
  if (c.Answer) {
    w.String(FormatUTC(*c.Answer, UTCPrecision::Millis));
  } else {
    w.Null();
  }
  w.Key("end");
  if (c.End) {
    w.String(FormatUTC(*c.End, UTCPrecision::Millis));
  } else {
    w.Null();
  }
  m.text("ended_by", c.EndedBy);
  w.Key("status");
  // A status of 0 is written as null.
  if (c.Status != 0) {
    w.Int(c.Status);
  } else {
    w.Null();
  }
  m.num("duration_s", c.DurationSec);
  w.Key("streams");
  w.BeginArray();
  for (const CallStats::Stream& cs : c.Streams) {
    // cs.Row indexes the rows passed in. A row outside them is skipped, so "streams" can be
    // shorter than c.Streams.
    if (cs.Row >= rows.size()) continue;
    const SSRCStats& s = rows[cs.Row];
    w.BeginObject();
    // The SSRC is written as eight uppercase hex digits: 0x1A2B3C4D.
    m.str("ssrc", core::Format("0x%08X", s.SSRC));
    // An address with IPLen 0 becomes empty text, and text writes that as null.
    m.text("sender", s.Sender.IPLen != 0 ? s.Sender.String() : "");
    m.text("destination", s.Destination.IPLen != 0 ? s.Destination.String() : "");
    m.str("direction", cs.ToCaller ? "to_caller" : "to_callee");
    m.text("codec", s.Codec);
    m.optional("mos", s.MOS);
    m.optional("r_factor", s.RFactor);
    writeListenerLoss(m, s);
    m.uint("packets_received", s.PacketsReceived);
    m.sint("lost_packets", s.LostPackets);
    m.optNum("jitter_ms", s.HasJitter(), s.JitterMs);
    m.num("max_delta_ms", s.MaxDeltaMs);
    if (!s.Events.empty()) writeEvents(m, s.Events);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

// Some keys are left out when their value is absent rather than written as null:
// payload_type_name, sender, destination, tunnel, rtcp_packets, source_ip_changes, rtt_ms and
// events. The rest are always present.
void WriteSessionMembers(JSONWriter& w, const SSRCStats& s) {
  const Members m{w};
  m.str("ssrc", core::Format("0x%08X", s.SSRC));
  m.uint("payload_type", s.PayloadType);
  const std::string_view ptName = rtp::PayloadTypeName(s.PayloadType);
  if (!ptName.empty()) m.str("payload_type_name", ptName);
  m.uint("clock_rate_hz", s.ClockRateHz);
  m.str("clock_source", rtp::ClockSourceName(s.ClockSource));
  m.str("first_seen", FormatUTC(s.FirstSeen, UTCPrecision::Millis));
  m.str("last_seen", FormatUTC(s.LastSeen, UTCPrecision::Millis));
  if (s.Sender.IPLen != 0) m.str("sender", s.Sender.String());
  if (s.Destination.IPLen != 0) m.str("destination", s.Destination.String());
  if (!s.Tunnel.Empty()) m.str("tunnel", s.Tunnel.String());
  m.uint("packets_received", s.PacketsReceived);
  m.uint("bytes_received", s.BytesReceived);
  m.uint("expected_packets", s.ExpectedPackets);
  m.sint("lost_packets", s.LostPackets);
  m.uint("duplicate_packets", s.DuplicatePackets);
  m.uint("out_of_order_packets", s.OutOfOrderPackets);
  m.num("loss_rate_pct", s.LossRate);
  m.num("duplicate_rate_pct", s.DuplicateRate);
  m.num("out_of_order_rate_pct", s.OutOfOrderRate);
  // No jitter figures for a stream whose clock is unknown: null, not 0.
  m.optNum("jitter_ms", s.HasJitter(), s.JitterMs);
  m.optNum("max_jitter_ms", s.HasJitter(), s.MaxJitter);
  m.optNum("mean_jitter_ms", s.HasJitter(), s.MeanJitterMs);
  m.num("max_delta_ms", s.MaxDeltaMs);
  m.uint("sequence_restarts", s.SequenceRestarts);
  m.num("packets_per_second", s.PacketsPerSecond);
  m.num("bitrate_kbps", s.BitrateKbps);
  m.boolean("has_rtcp", s.HasRTCP);
  if (s.RTCPPackets != 0) m.uint("rtcp_packets", s.RTCPPackets);
  if (s.SourceIPChanges != 0) m.sint("source_ip_changes", s.SourceIPChanges);
  m.text("codec", s.Codec);
  m.optional("mos", s.MOS);
  m.optional("r_factor", s.RFactor);
  writeListenerLoss(m, s);
  if (s.RoundTripMs) m.num("rtt_ms", *s.RoundTripMs);
  if (!s.Events.empty()) writeEvents(m, s.Events);
}

namespace {

void writeSessionRow(JSONWriter& w, const SSRCStats& s) {
  w.BeginObject();
  WriteSessionMembers(w, s);
  w.EndObject();
}

}  // namespace

void WriteSummaryMembers(JSONWriter& w, const RTPStats& stats) {
  const Members m{w};
  const Summary& sum = stats.Summary;
  m.uint("total_packets", stats.TotalPackets);  // every datagram, not just RTP
  m.uint("rtp_packets", stats.RTPPackets);
  m.uint("rtcp_packets", stats.RTCPPackets);
  m.uint("damaged_records", stats.DamagedRecords);
  m.uint("skipped_frames", stats.SkippedFrames);
  // Written only when the drop count is known.
  if (stats.CaptureDrops) m.uint("capture_drops", *stats.CaptureDrops);
  m.uint("total_bytes", sum.TotalBytes);
  m.num("total_bitrate_kbps", sum.TotalBitrateKbps);
  m.sint("total_ssrcs", sum.TotalSSRCs);
  m.num("avg_loss_rate_pct", sum.AvgLossRate);
  m.num("avg_jitter_ms", sum.AvgJitterMs);
  // The untracked keys appear only together, and the estimated flag only when it is true.
  if (stats.UntrackedStreams != 0) {
    m.uint("untracked_streams", stats.UntrackedStreams);
    if (stats.UntrackedEstimated) m.boolean("untracked_streams_estimated", true);
    m.uint("untracked_packets", stats.UntrackedPackets);
  }
  // streams_active counts the rows of Sessions, which are also what "sessions" lists.
  if (stats.Retirement) {
    m.uint("streams_active", stats.Sessions.size());
    m.uint("streams_ended", stats.Ended.Streams);
  }
}

void WriteReportMembers(JSONWriter& w, const RTPStats& stats, std::string_view inputTypeKey) {
  const Members m{w};
  m.str("tool", "kvor-rtpdump");
  m.str("version", Version);
  m.str("schema_version", "1.0");
  m.str("source", stats.Source);
  m.str(inputTypeKey, stats.InputType);
  m.num("duration_s", stats.DurationSec);
  m.str("timestamp", FormatUTC(stats.StartTime, UTCPrecision::Seconds));

  w.Key("summary");
  w.BeginObject();
  WriteSummaryMembers(w, stats);
  w.EndObject();

  w.Key("sessions");
  w.BeginArray();
  for (const SSRCStats& s : stats.Sessions) writeSessionRow(w, s);
  w.EndArray();
  if (stats.Retirement) {
    w.Key("ended_streams");
    w.BeginArray();
    for (const SSRCStats& s : stats.EndedStreams) writeSessionRow(w, s);
    w.EndArray();
    m.uint("ended_streams_omitted", stats.EndedStreamsOmitted);
  }

  w.Key("calls");
  w.BeginArray();
  // Calls resolve their streams against stats.Sessions only, never against EndedStreams.
  for (const CallStats& c : stats.Calls) writeCall(m, c, stats.Sessions);
  w.EndArray();
  if (stats.Signalling) {
    const SignallingStats& sig = *stats.Signalling;
    w.Key("signalling");
    w.BeginObject();
    m.uint("sip_messages", sig.Messages);
    m.uint("malformed_sip", sig.MalformedSIP);
    m.uint("malformed_sdp", sig.MalformedSDP);
    if (sig.UntrackedCalls != 0) m.uint("untracked_calls", sig.UntrackedCalls);
    w.EndObject();
  }

  const AnomalyStats& an = stats.Anomalies;
  // The whole "anomalies" object is left out when HasAnomalies reports nothing.
  if (HasAnomalies(an)) {
    w.Key("anomalies");
    w.BeginObject();
    m.sint("total_lost", an.TotalLost);
    m.uint("total_duplicates", an.TotalDuplicates);
    m.uint("total_out_of_order", an.TotalOutOfOrder);
    if (an.PTChanges != 0) m.sint("pt_changes", an.PTChanges);
    if (an.SourceIPChanges != 0) m.sint("source_ip_changes", an.SourceIPChanges);
    if (an.SequenceRestarts != 0) m.uint("sequence_restarts", an.SequenceRestarts);
    w.EndObject();
  }

  const std::vector<ExtensionStat> exts = stats.GetExtensionStats();
  if (!exts.empty()) {
    w.Key("extensions");
    w.BeginArray();
    for (const ExtensionStat& e : exts) {
      w.BeginObject();
      m.uint("id", e.ID);
      m.str("name", e.Name);
      m.uint("count", e.Count);
      w.EndObject();
    }
    w.EndArray();
  }

  if (stats.Relay) {
    const RelayStats& r = *stats.Relay;
    w.Key("relay");
    w.BeginObject();
    m.num("input_ooo_percent", r.InputOOOPercent);
    m.num("output_ooo_percent", r.OutputOOOPercent);
    m.uint("late_drops", r.LateDrops);
    m.num("queue_depth_avg", r.QueueDepthAvg);
    m.sint("queue_depth_max", r.QueueDepthMax);
    m.num("added_latency_p50_ms", r.AddedLatencyP50Ms);
    m.num("added_latency_p95_ms", r.AddedLatencyP95Ms);
    m.num("reordering_fix_rate_pct", r.ReorderingFixRate);
    w.EndObject();
  }

  // Fixed labels, the same for every report.
  w.Key("_units");
  w.BeginObject();
  m.str("duration_s", "seconds");
  m.str("bitrate_kbps", "kilobits per second");
  m.str("jitter_ms", "milliseconds");
  m.str("latency_ms", "milliseconds");
  m.str("loss_rate_pct", "percentage");
  w.EndObject();
}

namespace {

// The report as one indented object, without its final line break.
void writeDocument(JSONWriter& w, const RTPStats& stats) {
  w.BeginObject();
  WriteReportMembers(w, stats);
  w.EndObject();
}

}  // namespace

// With no sink, the whole document collects in the buffer before Take copies it out.
std::string JSON::Encode(const RTPStats& stats) const {
  JSONWriter w(2);
  writeDocument(w, stats);
  std::string doc = w.Take();
  doc += '\n';
  return doc;
}

core::Status JSON::WriteFinal(const RTPStats& stats) {
  // Written as it is encoded, in pieces: a capture of many thousands of
  // streams makes a report of many megabytes. After a failed write nothing
  // more is tried, and the failure is the result.
  core::Status status;
  // The lambda captures status by reference. Once a write fails, every later piece is dropped.
  JSONWriter w(2, [&](std::string_view piece) {
    if (status) status = WriteReport(out_, piece);
  });
  writeDocument(w, stats);
  // The last piece is under kSinkChunk and is still in the buffer, so it needs this explicit
  // flush.
  w.Flush();
  if (status) status = WriteReport(out_, "\n");
  return status;
}

}  // namespace kvor::output
