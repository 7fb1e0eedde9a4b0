// Entry point: builds the command tree and runs the chosen command.
//
// The first thing main does is block SIGINT and SIGTERM (pipeline/signals.hpp),
// so that from then on a signal ends the command's run, never the process;
// one SignalWatcher serves the whole command. Each command starts from a copy
// of its constant default flag record; every flag is bound to one field of
// that copy, and the run function receives the filled record with the
// positional arguments and the watcher.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/build_info.hpp"
#include "cli/command_tree.hpp"
#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/version.hpp"
#include "core/fd.hpp"
#include "core/format.hpp"
#include "output/stats.hpp"
#include "pipeline/run.hpp"
#include "pipeline/signals.hpp"

namespace {

using kvor::cli::CommandDef;
using kvor::cli::FlagDef;

// Values shell completion offers for the flags that take them.
const std::vector<std::string> kOutputFormats = {"console", "json"};
// The inspect command's --output also offers jsonl, so it gets its own completion list rather than
// kOutputFormats.
const std::vector<std::string> kInspectOutputFormats = {"console", "json", "jsonl"};
// Completion values shared by every command's --log-level flag; they are the names
// kvor::log::SetLevel recognises, apart from its "warning" alias.
const std::vector<std::string> kLogLevels = {"debug", "info", "warn", "error"};
// Completion values for replay's --pacing, the only command that binds kPacingModes.
const std::vector<std::string> kPacingModes = {"wallclock", "original", "rtp-timestamp"};

// Builds the inspect command. The run function holds f and signals by reference, so both must
// outlive the returned CommandDef; main keeps them as locals for the whole Execute call.
CommandDef newInspectCmd(kvor::cli::InspectFlags& f, kvor::pipeline::SignalWatcher& signals) {
  CommandDef c;
  c.Use = "inspect <source>";
  c.Short = "Inspect RTP/RTCP traffic and display statistics";
  c.Long =
      "Read from UDP, multicast, PCAP, or rtpdump file and output stats + RTCP + anomalies.\n"
      "\n"
      "Source formats:\n"
      "  udp://0.0.0.0:5004       - Unicast UDP on port 5004\n"
      "  udp://239.1.1.1:5004     - Multicast UDP\n"
      "  iface://eth0             - Frames captured on a network interface (iface://any: all)\n"
      "  capture.pcap             - PCAP or PCAPNG file\n"
      "  recording.rtpdump        - Legacy rtpdump format\n"
      "\n"
      "Examples:\n"
      "  kvor-rtpdump inspect udp://0.0.0.0:5004\n"
      "  kvor-rtpdump inspect udp://239.1.1.1:5004 --iface eth0\n"
      "  kvor-rtpdump inspect capture.pcap\n"
      "  kvor-rtpdump inspect capture.pcap --clock-rate 111=48000,101=8000\n"
      "  kvor-rtpdump inspect iface://eth0 --filter 'udp portrange 16384-32767'\n"
      "  kvor-rtpdump inspect --output json udp://0.0.0.0:5004";
  // One positional argument, the source; the run function reads args[0] on that basis.
  c.Args = 1;
  // Each entry binds a flag name and its help text to one field of f. A trailing vector, where one
  // is given, is the list that shell completion offers for that flag.
  c.Flags = {
      {"duration", "Analysis duration (0 = until SIGINT)", &f.Duration},
      {"interval", "Display update interval", &f.Interval},
      {"output", "Output format: console, json or jsonl (a JSON line per --interval, then the final report)",
       &f.Output, kInspectOutputFormats},
      {"no-ansi", "Disable ANSI colors", &f.NoANSI},
      {"iface", "Network interface for multicast", &f.Interface},
      {"buffer-size", "UDP receive or interface capture buffer size", &f.BufferSize},
      {"error-threshold", "Exit code 2 if loss rate > n%", &f.ErrorThreshold},
      {"jitter-threshold", "Exit code 3 if jitter > threshold (ms)", &f.JitterThreshold},
      {"throughput-threshold", "Exit code 4 if throughput < threshold (kbps)", &f.ThroughputThreshold},
      {"mos-threshold", "Exit code 6 if a stream with a known codec rates below this MOS (1 to 4.5)",
       &f.MOSThreshold},
      {"jb-nominal", "Jitter buffer the voice quality assumes: later packets count as lost",
       &f.JitterBufferNominal},
      {"quiet", "Only output final summary", &f.Quiet},
      {"verbose", "Verbose output", &f.Verbose},
      {"log-level", "Log level: debug, info, warn, error (default info; warn with --output json or jsonl)",
       &f.LogLevel, kLogLevels},
      {"clock-rate",
       "RTP clock of a payload type, PT=HZ or PT=ENCODING/HZ (repeatable or a comma list; default: measured)",
       &f.ClockRates},
      {"max-streams", "Streams tracked at most; further streams are counted as untracked", &f.MaxStreams},
      {"stream-timeout",
       "Live sources: retire a stream silent this long, freeing its slot and its metrics (0 = keep every "
       "stream)",
       &f.StreamTimeout},
      {"max-ended-streams", "Ended streams the final report lists (the most recent; older ones are counted)",
       &f.MaxEndedStreams},
      {"html", "Write an HTML report with plots over time to FILE at the end", &f.HTML,
       kvor::cli::kFileValues},
      {"metrics-listen", "Serve Prometheus metrics at http://ADDR:PORT/metrics", &f.MetricsListen},
      {"filter", "Capture filter in libpcap syntax, e.g. \"udp port 5004\"", &f.Filter},
      {"rtcp-port", "UDP port RTCP arrives on (-1 = the next one above an even port, 0 = none)", &f.RTCPPort},
      {"ssrc", "Only the stream of this SSRC (hex, e.g., 0x12345678)", &f.FilterSSRC},
      {"pt", "Only packets of this payload type (-1 = all)", &f.FilterPT},
  };
  // The watcher is passed first, so the run can end on SIGINT or SIGTERM, which main blocked. A
  // --duration of 0 in f means run until such a signal, as the help text says.
  c.Run = [&f, &signals](const std::vector<std::string>& args) {
    return kvor::cli::RunInspect(signals, args[0], f);
  };
  return c;
}

// Builds pipe. It binds no --duration, --output or --no-ansi flag, since standard output carries
// the packet data rather than a report.
CommandDef newPipeCmd(kvor::cli::PipeFlags& f, kvor::pipeline::SignalWatcher& signals) {
  CommandDef c;
  c.Use = "pipe <source>";
  c.Short = "Pipe RTP data to stdout for use with ffmpeg/ffplay";
  c.Long =
      "Read RTP packets and output to stdout for piping to other tools.\n"
      "\n"
      "This command is designed for piping RTP data to ffmpeg, ffplay, or other media tools.\n"
      "By default, outputs raw RTP packets. Use --payload to output only the payload\n"
      "(useful for MPEG-TS streams where the payload is a valid TS stream).\n"
      "\n"
      "Examples:\n"
      "  # Pipe raw RTP to a file\n"
      "  kvor-rtpdump pipe udp://0.0.0.0:5004 > capture.rtp\n"
      "\n"
      "  # Extract MPEG-TS payload and pipe to ffplay\n"
      "  kvor-rtpdump pipe udp://0.0.0.0:5004 --payload | ffplay -i -\n"
      "\n"
      "  # Extract MPEG-TS and transcode with ffmpeg\n"
      "  kvor-rtpdump pipe udp://0.0.0.0:5004 --payload | ffmpeg -i - -c copy output.ts\n"
      "\n"
      "  # Filter specific SSRC and apply jitter buffer\n"
      "  kvor-rtpdump pipe udp://0.0.0.0:5004 --payload --ssrc 0x12345678 --jitter-buffer 100 | ffplay -i -\n"
      "\n"
      "  # Pipe from multicast with reordering\n"
      "  kvor-rtpdump pipe udp://239.1.1.1:5004 --iface eth0 --payload --jitter-buffer 50 | ffplay -i -";
  c.Args = 1;
  // The jitter-buffer entry spells out an empty completion list so that it can pass a fifth value,
  // true; relay's jitter-buffer entry does the same.
  c.Flags = {
      {"iface", "Network interface for multicast", &f.Interface},
      {"buffer-size", "UDP receive or interface capture buffer size", &f.BufferSize},
      {"payload", "Output RTP payload only (strip headers)", &f.PayloadOnly},
      {"ssrc", "Filter by SSRC (hex, e.g., 0x12345678)", &f.FilterSSRC},
      {"pt", "Filter by payload type (-1 = all)", &f.FilterPT},
      {"jitter-buffer",
       "Jitter buffer latency, e.g. 100ms; a bare number is milliseconds (0 = disabled)",
       &f.JitterBuffer,
       {},
       true},
      {"reorder-window", "Reorder window in packets", &f.ReorderWindow},
      {"log-level", "Log level", &f.LogLevel, kLogLevels},
      {"filter", "Capture filter in libpcap syntax, e.g. \"udp port 5004\"", &f.Filter},
      {"rtcp-port", "UDP port RTCP arrives on (-1 = the next one above an even port, 0 = none)", &f.RTCPPort},
  };
  // args[0] is the source; pipe takes no destination argument.
  c.Run = [&f, &signals](const std::vector<std::string>& args) {
    return kvor::cli::RunPipe(signals, args[0], f);
  };
  return c;
}

// Builds record. Each of the three output flags names a file for one format (PCAPNG, rtpdump,
// JSONL) and completes with kFileValues.
CommandDef newRecordCmd(kvor::cli::RecordFlags& f, kvor::pipeline::SignalWatcher& signals) {
  CommandDef c;
  c.Use = "record <source>";
  c.Short = "Record RTP/RTCP traffic to file";
  c.Long =
      "Capture RTP/RTCP packets and save to PCAPNG, rtpdump, or JSONL format.\n"
      "\n"
      "Examples:\n"
      "  kvor-rtpdump record udp://0.0.0.0:5004 --output-pcap out.pcapng\n"
      "  kvor-rtpdump record udp://239.1.1.1:5004 --output-rtpdump out.rtpdump\n"
      "  kvor-rtpdump record udp://0.0.0.0:5004 --output-jsonl packets.jsonl";
  c.Args = 1;
  c.Flags = {
      {"duration", "Recording duration (0 = until SIGINT)", &f.Duration},
      {"no-ansi", "Disable ANSI colors", &f.NoANSI},
      {"iface", "Network interface for multicast", &f.Interface},
      {"buffer-size", "UDP receive or interface capture buffer size", &f.BufferSize},
      {"output-pcap", "Output PCAPNG file", &f.OutputPCAP, kvor::cli::kFileValues},
      {"output-rtpdump", "Output rtpdump file", &f.OutputRTPDump, kvor::cli::kFileValues},
      {"output-jsonl", "Output JSONL file", &f.OutputJSONL, kvor::cli::kFileValues},
      {"rotate", "File rotation interval", &f.Rotate},
      {"log-level", "Log level", &f.LogLevel, kLogLevels},
      {"filter", "Capture filter in libpcap syntax, e.g. \"udp port 5004\"", &f.Filter},
      {"rtcp-port", "UDP port RTCP arrives on (-1 = the next one above an even port, 0 = none)", &f.RTCPPort},
  };
  // Same call shape as the other single-source commands: the watcher, the source argument, then
  // the filled flag record.
  c.Run = [&f, &signals](const std::vector<std::string>& args) {
    return kvor::cli::RunRecord(signals, args[0], f);
  };
  return c;
}

// Builds replay, whose one argument is a file rather than a live source; it binds no --iface,
// --buffer-size or --rtcp-port.
CommandDef newReplayCmd(kvor::cli::ReplayFlags& f, kvor::pipeline::SignalWatcher& signals) {
  CommandDef c;
  c.Use = "replay <file>";
  c.Short = "Replay recorded packets";
  c.Long =
      "Read PCAP or rtpdump file and replay packets with pacing options.\n"
      "Each stream goes to the port it was sent to, moved by as much as the first datagram's\n"
      "port is moved to the port of --dest, or to the port --port-map gives it.\n"
      "\n"
      "Examples:\n"
      "  kvor-rtpdump replay capture.pcap --dest 127.0.0.1:5004\n"
      "  kvor-rtpdump replay recording.rtpdump --dest 127.0.0.1:5004 --speed 2.0\n"
      "  kvor-rtpdump replay capture.pcap --dest 127.0.0.1:5004 --loop\n"
      "  kvor-rtpdump replay capture.pcap --dest udp://127.0.0.1:6004 --port-map 5004=6004,5006=7006";
  c.Args = 1;
  c.Flags = {
      {"no-ansi", "Disable ANSI colors", &f.NoANSI},
      {"dest", "UDP destination (host:port or udp://host:port); the first stream's port", &f.Destination},
      {"port-map",
       "Send what went to port FROM to port TO, FROM=TO (repeatable or a comma list; "
       "other ports move as the first)",
       &f.PortMap},
      {"pacing", "Pacing mode: wallclock, original, rtp-timestamp", &f.PacingMode, kPacingModes},
      {"speed", "Speed multiplier", &f.SpeedMult},
      {"loop", "Loop playback", &f.Loop},
      {"log-level", "Log level", &f.LogLevel, kLogLevels},
      {"filter", "Capture filter in libpcap syntax, e.g. \"udp port 5004\"", &f.Filter},
  };
  // Replay gets the watcher too, so a signal can stop playback, including a --loop run that has no
  // end of its own.
  c.Run = [&f, &signals](const std::vector<std::string>& args) {
    return kvor::cli::RunReplay(signals, args[0], f);
  };
  return c;
}

// Builds relay, the one command with two positional arguments: the input source and the output
// destination.
CommandDef newRelayCmd(kvor::cli::RelayFlags& f, kvor::pipeline::SignalWatcher& signals) {
  CommandDef c;
  c.Use = "relay <input> <output>";
  c.Short = "Relay RTP with optional jitter buffering";
  c.Long =
      "Relay RTP packets between UDP endpoints with optional reordering and jitter buffering.\n"
      "\n"
      "Examples:\n"
      "  kvor-rtpdump relay udp://0.0.0.0:5004 127.0.0.1:6004\n"
      "  kvor-rtpdump relay udp://0.0.0.0:5004 127.0.0.1:6004 --jitter-buffer 100\n"
      "  kvor-rtpdump relay udp://239.1.1.1:5004 127.0.0.1:6004 --iface eth0";
  // Two arguments, which the run function reads as args[0] (input) and args[1] (output).
  c.Args = 2;
  // Relay's --output offers only console and json (kOutputFormats); jsonl belongs to inspect
  // alone.
  c.Flags = {
      {"duration", "Relay duration (0 = until SIGINT)", &f.Duration},
      {"output", "Console output format", &f.Output, kOutputFormats},
      {"no-ansi", "Disable ANSI colors", &f.NoANSI},
      {"iface", "Network interface for multicast", &f.Interface},
      {"buffer-size", "UDP receive or interface capture buffer size", &f.BufferSize},
      {"jitter-buffer",
       "Jitter buffer latency; a bare number is milliseconds (0 = disabled)",
       &f.JitterBuffer,
       {},
       true},
      {"reorder-window", "Reorder window (packets)", &f.ReorderWindow},
      {"drop-late", "Drop late packets", &f.DropLate},
      {"mirror", "Mirror mode (output both raw and fixed)", &f.Mirror},
      {"log-level", "Log level", &f.LogLevel, kLogLevels},
      {"filter", "Capture filter in libpcap syntax, e.g. \"udp port 5004\"", &f.Filter},
  };
  // Both addresses are passed as strings; the run function resolves and opens them.
  c.Run = [&f, &signals](const std::vector<std::string>& args) {
    return kvor::cli::RunRelay(signals, args[0], args[1], f);
  };
  return c;
}

// Builds sdp. Its --duration is how long the stream is observed before the description is
// generated, as the Long text says.
CommandDef newSDPCmd(kvor::cli::SDPFlags& f, kvor::pipeline::SignalWatcher& signals) {
  CommandDef c;
  c.Use = "sdp <source>";
  c.Short = "Generate SDP from observed stream";
  c.Long =
      "Observe RTP stream briefly and generate a minimal SDP description.\n"
      "\n"
      "Examples:\n"
      "  kvor-rtpdump sdp udp://0.0.0.0:5004\n"
      "  kvor-rtpdump sdp udp://239.1.1.1:5004 --iface eth0";
  c.Args = 1;
  c.Flags = {
      {"duration", "Observation duration", &f.Duration},
      {"no-ansi", "Disable ANSI colors", &f.NoANSI},
      {"iface", "Network interface for multicast", &f.Interface},
      {"buffer-size", "UDP receive or interface capture buffer size", &f.BufferSize},
      {"log-level", "Log level", &f.LogLevel, kLogLevels},
      {"filter", "Capture filter in libpcap syntax, e.g. \"udp port 5004\"", &f.Filter},
      {"rtcp-port", "UDP port RTCP arrives on (-1 = the next one above an even port, 0 = none)", &f.RTCPPort},
  };
  // Same call shape as inspect and record: the watcher, the source, then the filled flag record.
  c.Run = [&f, &signals](const std::vector<std::string>& args) {
    return kvor::cli::RunSDP(signals, args[0], f);
  };
  return c;
}

// Builds version, the only command with no flag record and no watcher; its run function captures
// nothing.
CommandDef newVersionCmd() {
  CommandDef c;
  c.Use = "version";
  c.Short = "Print version information";
  // kAnyArgs: extra positional arguments are accepted, and the run function ignores them, since
  // its parameter is unnamed.
  c.Args = kvor::cli::kAnyArgs;
  c.Run = [](const std::vector<std::string>&) -> kvor::cli::ExitCode {
    std::string text = kvor::cli::VersionText();
    // Writes the whole text to descriptor 1. A failed write becomes an error of kind ErrRunFailed
    // carrying the message of the stdout write error, built from errno right after the failure.
    if (!kvor::core::WriteAll(1, text.data(), text.size()))
      return kvor::core::Fail(
          kvor::core::Error(kvor::pipeline::ErrRunFailed, kvor::core::WriteError("stdout", errno).message()));
    // Exit status 0 once the whole text is written.
    return 0;
  };
  return c;
}

// A process started with standard input, output or error closed (`>&-`)
// would hand those numbers to the first socket or file it opens, and reports
// would then be written into a socket. /dev/null takes their place first.
void reserveStandardStreams() {
  // Going upward matters. With 0 and 1 both closed, the pass for 0 gets descriptor 0, and the pass
  // for 1 then gets 1. In the other order, the open for 1 would take 0 and leave 1 closed.
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips a descriptor that is open, and one whose check failed for a reason other than EBADF;
    // only a closed descriptor gets /dev/null.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Standard input gets a read-only descriptor and the two outputs get write-only ones, matching
    // how each is used.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free number, which is fd itself here.
    if (opened > 2) ::close(opened);
  }
}

}  // namespace

// The order matters: signals are blocked before any thread can exist, descriptors are filled
// before anything opens one, and the flag records and tree are built before Execute parses the
// arguments and runs one command.
int main(int argc, char** argv) {
  // Before anything else: from here on SIGINT and SIGTERM wait for the
  // command's watcher, in every thread, whenever they arrive.
  kvor::pipeline::BlockSignals();
  // Runs before the watcher or any command opens a descriptor, so numbers 0 to 2 are taken by
  // /dev/null first.
  reserveStandardStreams();
  // The reports print the same build values as `version`.
  kvor::output::Version = kvor::cli::kBuildVersion;
  kvor::output::Commit = kvor::cli::kBuildCommit;
  kvor::output::BuildDate = kvor::cli::kBuildDate;

  // Each record starts as a copy of its Default constant, which stays unchanged. The builders bind
  // flags to these locals, which live until main returns, as the run functions' references need.
  kvor::cli::InspectFlags inspectFlags = kvor::cli::DefaultInspectFlags;
  kvor::cli::PipeFlags pipeFlags = kvor::cli::DefaultPipeFlags;
  kvor::cli::RecordFlags recordFlags = kvor::cli::DefaultRecordFlags;
  kvor::cli::ReplayFlags replayFlags = kvor::cli::DefaultReplayFlags;
  kvor::cli::RelayFlags relayFlags = kvor::cli::DefaultRelayFlags;
  kvor::cli::SDPFlags sdpFlags = kvor::cli::DefaultSDPFlags;

  // Root text shown for the program itself; its examples mirror those of the subcommands.
  kvor::cli::RootDef root;
  root.Use = "kvor-rtpdump";
  root.Short = "RTP/RTCP analysis toolkit";
  root.Long =
      "kvor-rtpdump is a modern CLI toolkit for RTP/RTCP analysis inspired by legacy rtptools.\n"
      "Supports unicast and multicast UDP, PCAP files, and legacy rtpdump format.\n"
      "\n"
      "Examples:\n"
      "  kvor-rtpdump inspect udp://0.0.0.0:5004\n"
      "  kvor-rtpdump inspect udp://239.1.1.1:5004\n"
      "  kvor-rtpdump inspect capture.pcap\n"
      "  kvor-rtpdump record udp://0.0.0.0:5004 --output-pcap out.pcapng\n"
      "  kvor-rtpdump relay udp://0.0.0.0:5004 127.0.0.1:6004";
  // One watcher for the whole command, whichever it is: it takes the signals
  // until the command has written its last output and returned.
  kvor::pipeline::SignalWatcher signals;
  // Each builder gets its own flag record; all but version share the one watcher.
  root.Commands = {
      newInspectCmd(inspectFlags, signals),
      newPipeCmd(pipeFlags, signals),
      newRecordCmd(recordFlags, signals),
      newReplayCmd(replayFlags, signals),
      newRelayCmd(relayFlags, signals),
      newSDPCmd(sdpFlags, signals),
      newVersionCmd(),
  };
  // The same text the version command prints, kept on the root as well.
  root.Version = kvor::cli::VersionText();

  // argv[0], the program name, is left out; Execute sees only the user's arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Execute's result becomes the process exit status.
  return kvor::cli::Execute(root, args);
}
