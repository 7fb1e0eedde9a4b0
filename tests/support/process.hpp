// Short names for the live-traffic helpers of support/live.hpp, as the command
// tests use them: the binary as a child process, and a PCMU sender.
#pragma once

#include <cstdint>

#include "support/live.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::testing {

using ChildProcess = Child;

// PCMU-like RTP (SSRC 0x5151, 80-byte payloads, sequence from 0) to
// 127.0.0.1:port every 10 ms, at most maxPackets.
class PcmuSender : public UdpSender {
 public:
  explicit PcmuSender(uint16_t port, int maxPackets = 3000)
      : UdpSender(
            "127.0.0.1", port,
            [](int i) {
              return RtpBuilder()
                  .pt(0)
                  .ssrc(0x5151)
                  .seq(static_cast<uint16_t>(i))
                  .ts(static_cast<uint32_t>(i * 80))
                  .payloadSize(80)
                  .Build();
            },
            std::chrono::milliseconds(10), maxPackets) {}
};

}  // namespace kvor::testing
