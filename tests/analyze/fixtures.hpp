// Helpers shared by the analysis tests: capture files built from datagrams
// with chosen times and senders, a plain run of a session over a file, row
// lookup by SSRC, and reading what the logger wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analyze/session.hpp"
#include "core/context.hpp"
#include "log/logger.hpp"
#include "output/stats.hpp"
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

// Runs a plain analysis of a file source to its end.
inline output::RTPStats AnalyzeFile(const std::string& path) {
  Session s(SessionConfig{.Source = path});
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
