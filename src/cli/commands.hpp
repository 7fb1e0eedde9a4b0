// Run functions of the subcommands. The command tree calls one of them with the
// command's signal watcher, the positional arguments and the filled flag
// record; each begins by setting the logger's level (and its colour switch
// where the command has --no-ansi), parses and checks its flags once into its
// own settings, and returns its exit code, or its error to the command line,
// which prints "Error: <message>" (with the command's usage for a
// command-line mistake) and exits with code 1. Every run has the watcher's
// context as its parent, so SIGINT and SIGTERM end it, and writes its final
// output before it returns.
#pragma once

#include <string>

#include "cli/command_tree.hpp"
#include "cli/flags.hpp"
#include "core/error.hpp"
#include "pipeline/signals.hpp"

namespace kvor::cli {

using pipeline::SignalWatcher;

// Analyses one source and reports per-SSRC statistics; the exit code is the
// exit condition's.
ExitCode RunInspect(SignalWatcher& signals, const std::string& source, const InspectFlags& flags);
// Writes RTP packets (or their payloads) from a source to standard output.
ExitCode RunPipe(SignalWatcher& signals, const std::string& source, const PipeFlags& flags);
// Writes every datagram of a source to PCAPNG, rtpdump and JSON-lines files.
ExitCode RunRecord(SignalWatcher& signals, const std::string& source, const RecordFlags& flags);
// Sends the datagrams of a recorded file to a UDP destination with their spacing.
ExitCode RunReplay(SignalWatcher& signals, const std::string& file, const ReplayFlags& flags);
// Forwards a source to a UDP destination through an optional reorder buffer.
ExitCode RunRelay(SignalWatcher& signals, const std::string& input, const std::string& output,
                  const RelayFlags& flags);
// Observes a source briefly and prints an SDP description of its streams.
ExitCode RunSDP(SignalWatcher& signals, const std::string& source, const SDPFlags& flags);

}  // namespace kvor::cli
