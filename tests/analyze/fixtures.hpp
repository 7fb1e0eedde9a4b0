// Helpers shared by the analysis tests: capture files built from datagrams
// with chosen times and senders, a plain run of a session over a file, row
// lookup by SSRC, and reading what the logger wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analyze/session.hpp"
#include "capture/source.hpp"
#include "core/context.hpp"
#include "log/logger.hpp"
#include "output/stats.hpp"
#include "pipeline/run.hpp"
#include "support/capture_writer.hpp"
#include "support/log_capture.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::analyze::test {

using testing::Bytes;

// An instant well inside the range of every capture format.
inline constexpr int64_t kT0 = 1'700'000'000'000'000'000;
inline constexpr int64_t kMs = 1'000'000;

// One UDP datagram of a capture: when it was captured, what it carries and
// who sent it.
struct Datagram {
  int64_t AtNs = kT0;
  Bytes Payload{};
  testing::UdpEndpoints From{};
};

// Writes the datagrams, in the given order, as Ethernet/IPv4/UDP records of
// a classic microsecond PCAP file.
inline void WritePcap(const std::string& path, const std::vector<Datagram>& dgs) {
  testing::PcapWriter w;
  for (const auto& d : dgs) w.Add(d.AtNs, testing::EthernetUdp(d.Payload, d.From));
  w.Save(path);
}

// What a test session reads: a source string, optionally at the recorded pace.
struct SessionConfig {
  std::string Source;
  bool Realtime = false;
  double SpeedMult = 1.0;
};

// An analysis session run by the run loop, as inspect runs it, without the
// signal handling (tests run it on threads of their own).
class LoopSession {
 public:
  explicit LoopSession(SessionConfig config)
      : config_(std::move(config)), session_(capture::SourceType(config_.Source)) {}

  // To the end of input or until ctx is done; the final snapshot.
  core::Result<output::RTPStats> Analyze(core::Context& ctx) {
    auto r = pipeline::Run(ctx, options(core::Duration{0}), session_);
    if (!r) return core::Fail(r.error());
    return *session_.Stats();
  }
  // The same with onInterval called every interval.
  core::Status AnalyzeLive(core::Context& ctx, core::Duration interval,
                           std::function<void(const output::RTPStats&)> onInterval) {
    session_.SetIntervalCallback([cb = std::move(onInterval)](const output::RTPStats& st) -> core::Status {
      cb(st);
      return {};
    });
    auto r = pipeline::Run(ctx, options(interval), session_);
    if (!r) return core::Fail(r.error());
    return {};
  }
  std::optional<output::RTPStats> Stats() const { return session_.Stats(); }

 private:
  pipeline::Options options(core::Duration tick) const {
    pipeline::Options o;
    o.Source.Source = config_.Source;
    o.Pace = config_.Realtime;
    o.Speed = config_.SpeedMult;
    o.TickInterval = tick;
    return o;
  }
  SessionConfig config_;
  Session session_;
};

// Runs a plain analysis of a file source to its end.
inline output::RTPStats AnalyzeFile(const std::string& path) {
  LoopSession s(SessionConfig{.Source = path});
  core::Context ctx;
  auto r = s.Analyze(ctx);
  if (!r) {
    ADD_FAILURE() << "analysis of " << path << " failed: " << r.error().message();
    return {};
  }
  return *r;
}

// The row of ssrc, or nullptr.
inline const output::SSRCStats* Row(const output::RTPStats& st, uint32_t ssrc) {
  for (const auto& r : st.Sessions)
    if (r.SSRC == ssrc) return &r;
  return nullptr;
}

using testing::LogCapture;

}  // namespace kvor::analyze::test
