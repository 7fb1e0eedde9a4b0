#include "cli/flags.hpp"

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
};

const ReplayFlags DefaultReplayFlags{
    .Output = "console",
    .NoANSI = false,
    .Destination = "",
    .PacingMode = "original",
    .SpeedMult = 1.0,
    .Loop = false,
    .LogLevel = "info",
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
};

const SDPFlags DefaultSDPFlags{
    .Duration = seconds(5),
    .Output = "console",
    .NoANSI = false,
    .Interface = "",
    .BufferSize = kDefaultBufferSize,
    .LogLevel = "info",
};

}  // namespace kvor::cli
