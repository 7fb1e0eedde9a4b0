// A small, valid MPEG transport stream for tests, and its RTP packetisation
// the way MPEG-TS senders do it (RFC 2250: 7 TS packets per RTP packet, PT 33).
//
// The stream holds one program (number 1, PMT on PID 0x1000) with one MPEG-1
// Layer II audio stream (48 kHz mono, 128 kbit/s frames of silence) on PID
// 0x100, which also carries the PCR. PAT and PMT come first and again every
// 10 audio frames; each frame is one PES packet with a PTS. Media tools
// (ffprobe) read it as mpegts with that program and an mp2 stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvor::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kTSPacketSize = 188;
inline constexpr size_t kTSPacketsPerRTP = 7;
inline constexpr uint8_t kMP2TPayloadType = 33;
inline constexpr uint16_t kTSProgramNumber = 1;
inline constexpr uint16_t kTSPMTPID = 0x1000;
inline constexpr uint16_t kTSAudioPID = 0x100;

// The transport stream of `frames` audio frames, padded with null packets
// (PID 0x1FFF) to a multiple of 7 TS packets.
Bytes MpegTsStream(size_t frames);

// The stream cut into RTP packets of 7 TS packets each: PT 33, consecutive
// sequence numbers from firstSeq, a 90 kHz timestamp advancing 1800 per packet.
std::vector<Bytes> MpegTsOverRtp(const Bytes& ts, uint32_t ssrc, uint16_t firstSeq = 1);

// MPEG-2 CRC-32 of a PSI section (polynomial 0x04C11DB7, no reflection).
uint32_t MpegCRC32(const uint8_t* data, size_t len);

}  // namespace kvor::testing
