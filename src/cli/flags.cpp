/*
 * Defines the constant records that each command copies before it registers its flags, and parses
 * the two list flags whose items are "LEFT=RIGHT" pairs. Both parsers walk every occurrence and
 * every comma-separated item through forEachPair and stop at the first bad item. That item comes
 * back as a usage error naming the flag and the item. A payload type or port given twice is
 * accepted only with the same value.
 */
#include "cli/flags.hpp"

#include <charconv>
#include <cinttypes>
#include <string_view>

#include "cli/validate.hpp"
#include "core/format.hpp"

namespace kvor::cli {

using std::chrono::milliseconds;
using std::chrono::seconds;

const InspectFlags DefaultInspectFlags{
    .Duration = core::Duration(0),
    .Interval = milliseconds(500),
    .Output = "console",
    .NoANSI = false,
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .ErrorThreshold = 0,
    .JitterThreshold = 0,
    .ThroughputThreshold = 0,
    .Quiet = false,
    .Verbose = false,
    .LogLevel = "",  // info, or warn with --output json
    .ClockRates = {},
    .MaxStreams = 10000,
    .StreamTimeout = std::chrono::minutes(5),
    .MaxEndedStreams = 1000,
    .MetricsListen = "",
    .HTML = "",
    .MOSThreshold = 0,
    .JitterBufferNominal = milliseconds(60),
    .Filter = "",
    .RTCPPort = -1,
    .FilterSSRC = "",
    .FilterPT = -1,
};

const PipeFlags DefaultPipeFlags{
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .PayloadOnly = false,
    .FilterSSRC = "",
    .FilterPT = -1,
    .JitterBuffer = core::Duration(0),
    .ReorderWindow = 64,
    .LogLevel = "warn",
    .Filter = "",
    .RTCPPort = -1,
};

const RecordFlags DefaultRecordFlags{
    .Duration = core::Duration(0),
    .NoANSI = false,
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .OutputPCAP = "",
    .OutputRTPDump = "",
    .OutputJSONL = "",
    .Rotate = core::Duration(0),
    .LogLevel = "info",
    .Filter = "",
    .RTCPPort = -1,
};

const ReplayFlags DefaultReplayFlags{
    .NoANSI = false,
    .Destination = "",
    .PortMap = {},
    .PacingMode = "original",
    .SpeedMult = 1.0,
    .Loop = false,
    .LogLevel = "info",
    .Filter = "",
};

// Unlike pipe, relay starts with a 100 ms reorder buffer, so its ReorderWindow is in use unless
// --jitter-buffer is set to 0.
const RelayFlags DefaultRelayFlags{
    .Duration = core::Duration(0),
    .Output = "console",
    .NoANSI = false,
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .JitterBuffer = std::chrono::milliseconds(100),
    .ReorderWindow = 64,
    .DropLate = true,
    .Mirror = false,
    .LogLevel = "info",
    .Filter = "",
};

// A finite default observation time, so sdp on a live source ends without an interrupt.
const SDPFlags DefaultSDPFlags{
    .Duration = seconds(5),
    .NoANSI = false,
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .LogLevel = "info",
    .Filter = "",
    .RTCPPort = -1,
};

namespace {

// A whole decimal number, digits only.
bool parseDecimal(std::string_view text, uint64_t& out) {
  // An empty text is refused here, so an item such as "=8000" or "96=" fails as a missing number.
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both checks are needed: "8000" passes, "8000Hz" stops at 'H' so ptr is short of the end, and a
  // value beyond uint64_t sets result_out_of_range. from_chars takes no sign or spaces for an
  // unsigned type.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Calls pair(item, left, right) for every "LEFT=RIGHT" item of a list flag's
// values (each occurrence, split at commas), until one fails. An item
// without "=" gives a right side whose data() is null.
template <typename F>
core::Status forEachPair(const std::vector<std::string>& values, F&& pair) {
  for (const std::string& value : values) {
    std::string_view rest = value;
    // With no comma left, substr(0, npos) takes the rest whole as the last item. A trailing comma
    // therefore yields one empty item, which the callers reject.
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const size_t eq = item.find('=');
      const std::string_view left = item.substr(0, eq);
      // "96" gives a right side with null data(), while "96=" gives an empty one with non-null
      // data(). This lets a caller tell a missing '=' from an empty value.
      const std::string_view right = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      if (auto st = pair(item, left, right); !st) return st;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

core::Result<rtp::ClockRates> ParseClockRateFlag(const std::vector<std::string>& values) {
  // Zero-initialised, so a Rate slot of 0 means the payload type has no rate yet.
  rtp::ClockRates rates{};
  auto st = forEachPair(
      values, [&rates](std::string_view item, std::string_view left, std::string_view right) -> core::Status {
        auto bad = [&item](const std::string& why) {
          return UsageError(core::Format("invalid argument \"%.*s\" for \"--clock-rate\" flag: %s",
                                         static_cast<int>(item.size()), item.data(), why.c_str()));
        };
        uint64_t pt = 0, hz = 0;
        if (right.data() == nullptr || !parseDecimal(left, pt)) {
          return bad(
              core::Format("want PT=HZ or PT=ENCODING/HZ, a payload type 0..127 and a clock rate %u..%u Hz",
                           rtp::kMinClockRate, rtp::kMaxClockRate));
        }
        // Rate's size bounds the payload type, and it is checked before pt indexes Rate or Kind.
        if (pt >= rates.Rate.size()) return bad(core::Format("payload type %" PRIu64 " is outside 0..127", pt));
        // The value: HZ, or ENCODING/HZ as an rtpmap writes it.
        std::string_view value = right;
        std::string_view encoding;
        // For "101=telephone-event/8000", encoding becomes "telephone-event" and value becomes
        // "8000". With no slash, encoding stays empty.
        if (const size_t slash = value.find('/'); slash != std::string_view::npos) {
          encoding = value.substr(0, slash);
          value.remove_prefix(slash + 1);
        }
        if (!parseDecimal(value, hz) || hz < rtp::kMinClockRate || hz > rtp::kMaxClockRate) {
          return bad(core::Format("clock rate \"%.*s\" is not a whole number of Hz in %u..%u",
                                  static_cast<int>(value.size()), value.data(), rtp::kMinClockRate,
                                  rtp::kMaxClockRate));
        }
        uint32_t& slot = rates.Rate[pt];
        // "96=48000,96=48000" passes this check, while "96=48000,96=8000" is refused.
        if (slot != 0 && slot != hz) {
          return bad(core::Format("payload type %" PRIu64 " already has clock rate %u", pt, slot));
        }
        // Kind changes only when an encoding is given, so a later plain "101=8000" keeps the kind
        // that "101=telephone-event/8000" set.
        if (!encoding.empty()) rates.Kind[pt] = rtp::PayloadKindOf(encoding);
        slot = static_cast<uint32_t>(hz);
        return {};
      });
  if (!st) return core::Fail(st.error());
  return rates;
}

core::Result<std::map<uint16_t, uint16_t>> ParsePortMapFlag(const std::vector<std::string>& values) {
  std::map<uint16_t, uint16_t> ports;
  auto st = forEachPair(
      values, [&ports](std::string_view item, std::string_view left, std::string_view right) -> core::Status {
        uint64_t from = 0, to = 0;
        // The range is checked on the 64-bit values before the narrowing casts, so 70000 is
        // refused rather than wrapped to another port.
        if (!parseDecimal(left, from) || !parseDecimal(right, to) || from < 1 || from > 65535 || to < 1 ||
            to > 65535) {
          return UsageError(core::Format(
              "invalid argument \"%.*s\" for \"--port-map\" flag: want FROM=TO, two ports 1..65535",
              static_cast<int>(item.size()), item.data()));
        }
        // emplace keeps the first mapping, so a repeat to the same port changes nothing.
        const auto [at, added] = ports.emplace(static_cast<uint16_t>(from), static_cast<uint16_t>(to));
        if (!added && at->second != to) {
          return UsageError(core::Format(
              "invalid argument \"%.*s\" for \"--port-map\" flag: port %" PRIu64 " already goes to %u",
              static_cast<int>(item.size()), item.data(), from, unsigned{at->second}));
        }
        return {};
      });
  if (!st) return core::Fail(st.error());
  return ports;
}

}  // namespace kvor::cli
