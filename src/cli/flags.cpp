#include "cli/flags.hpp"

#include <charconv>
#include <cinttypes>
#include <string_view>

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
    .MetricsListen = "",
    .HTML = "",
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
    .JitterBufferMs = 0,
    .ReorderWindow = 64,
    .LogLevel = "warn",
    .Filter = "",
    .RTCPPort = -1,
};

const RecordFlags DefaultRecordFlags{
    .Duration = core::Duration(0),
    .Output = "console",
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
    .Output = "console",
    .NoANSI = false,
    .Destination = "",
    .PacingMode = "original",
    .SpeedMult = 1.0,
    .Loop = false,
    .LogLevel = "info",
    .Filter = "",
};

const RelayFlags DefaultRelayFlags{
    .Duration = core::Duration(0),
    .Output = "console",
    .NoANSI = false,
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .JitterBufferMs = 100,
    .ReorderWindow = 64,
    .DropLate = true,
    .Mirror = false,
    .LogLevel = "info",
    .Filter = "",
};

const SDPFlags DefaultSDPFlags{
    .Duration = seconds(5),
    .Output = "console",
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
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

core::Result<rtp::ClockRates> ParseClockRateFlag(const std::vector<std::string>& values) {
  rtp::ClockRates rates{};
  for (const std::string& value : values) {
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      auto bad = [&item](const std::string& why) {
        return core::Fail(core::Format("invalid argument \"%.*s\" for \"--clock-rate\" flag: %s",
                                       static_cast<int>(item.size()), item.data(), why.c_str()));
      };
      const size_t eq = item.find('=');
      uint64_t pt = 0, hz = 0;
      if (eq == std::string_view::npos || !parseDecimal(item.substr(0, eq), pt)) {
        return bad(core::Format("want PT=HZ, a payload type 0..127 and a clock rate %u..%u Hz",
                                rtp::kMinClockRate, rtp::kMaxClockRate));
      }
      if (pt >= rates.size()) return bad(core::Format("payload type %" PRIu64 " is outside 0..127", pt));
      if (!parseDecimal(item.substr(eq + 1), hz) || hz < rtp::kMinClockRate || hz > rtp::kMaxClockRate) {
        return bad(core::Format("clock rate \"%.*s\" is not a whole number of Hz in %u..%u",
                                static_cast<int>(item.size() - eq - 1), item.data() + eq + 1,
                                rtp::kMinClockRate, rtp::kMaxClockRate));
      }
      uint32_t& slot = rates[pt];
      if (slot != 0 && slot != hz) {
        return bad(core::Format("payload type %" PRIu64 " already has clock rate %u", pt, slot));
      }
      slot = static_cast<uint32_t>(hz);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return rates;
}

}  // namespace kvor::cli
