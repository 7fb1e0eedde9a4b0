#include "support/mpegts.hpp"

#include <algorithm>
#include <optional>

#include "support/rtp_builder.hpp"

namespace kvor::testing {

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kPATPID = 0x0000;
constexpr uint16_t kNullPID = 0x1FFF;
constexpr size_t kTSPayloadSize = kTSPacketSize - 4;
constexpr uint8_t kStreamTypeMPEG1Audio = 0x03;
constexpr uint8_t kAudioStreamID = 0xC0;
// MPEG-1 Layer II, no CRC, 128 kbit/s, 48 kHz, mono: 144 * 128000 / 48000 =
// 384 bytes per frame of 1152 samples (24 ms = 2160 ticks of 90 kHz). All-zero
// bit allocation after the header is a valid frame of silence.
constexpr uint8_t kMP2Header[4] = {0xFF, 0xFD, 0x84, 0xC4};
constexpr size_t kMP2FrameSize = 384;
constexpr uint64_t kFrameTicks = 2160;
constexpr uint64_t kFirstPTS = 90000;
constexpr uint64_t kPCRDelay = 45000;
constexpr size_t kPSIRepeatFrames = 10;

// A PSI section: the given header fields, body and CRC, its length filled in.
Bytes section(uint8_t tableID, uint16_t idExtension, const Bytes& body) {
  Bytes s;
  s.push_back(tableID);
  const size_t length = 5 + body.size() + 4;            // extension..last_section_number, body, CRC
  PutU16BE(s, static_cast<uint16_t>(0xB000 | length));  // syntax 1, '0', reserved 11
  PutU16BE(s, idExtension);
  s.push_back(0xC1);  // reserved 11, version 0, current_next 1
  s.push_back(0x00);  // section_number
  s.push_back(0x00);  // last_section_number
  s.insert(s.end(), body.begin(), body.end());
  PutU32BE(s, MpegCRC32(s.data(), s.size()));
  return s;
}

class TsMuxer {
 public:
  explicit TsMuxer(Bytes& out) : out_(out) {}

  // A section in one TS packet: pointer field 0, the section, 0xFF stuffing.
  void psi(uint16_t pid, const Bytes& sec) {
    Bytes payload{0x00};
    payload.insert(payload.end(), sec.begin(), sec.end());
    payload.resize(kTSPayloadSize, 0xFF);
    packet(pid, true, {}, payload);
  }

  // A PES packet split over TS packets; the first carries the PCR and the
  // last is filled up by adaptation-field stuffing.
  void pes(uint16_t pid, const Bytes& pes, uint64_t pcrBase) {
    size_t pos = 0;
    bool first = true;
    while (pos < pes.size()) {
      Bytes af;  // adaptation field without its length byte
      if (first) {
        af.push_back(0x50);                                   // random access, PCR present
        const uint64_t pcr = (pcrBase << 15) | (0x3Fu << 9);  // base, reserved 6 bits, extension 0
        for (int shift = 40; shift >= 0; shift -= 8) af.push_back(static_cast<uint8_t>(pcr >> shift));
      }
      size_t room = kTSPayloadSize - (af.empty() ? 0 : af.size() + 1);
      const size_t left = pes.size() - pos;
      if (left < room) {
        // Stuff the adaptation field so the payload ends the packet exactly.
        size_t afTotal = kTSPayloadSize - left;  // length byte included
        if (af.empty() && afTotal >= 2) af.push_back(0x00);
        while (af.size() + 1 < afTotal) af.push_back(0xFF);
        room = left;
      }
      const bool hasAF = first || left < kTSPayloadSize;
      Bytes chunk(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + room));
      packet(pid, first, hasAF ? std::optional<Bytes>(af) : std::nullopt, chunk);
      pos += room;
      first = false;
    }
  }

  void null() {
    Bytes p{kSyncByte, static_cast<uint8_t>(kNullPID >> 8), static_cast<uint8_t>(kNullPID & 0xFF), 0x10};
    p.resize(kTSPacketSize, 0xFF);
    out_.insert(out_.end(), p.begin(), p.end());
  }

 private:
  void packet(uint16_t pid, bool unitStart, const std::optional<Bytes>& af, const Bytes& payload) {
    Bytes p{kSyncByte, static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)), static_cast<uint8_t>(pid)};
    uint8_t& cc = cc_[pid];
    p.push_back(static_cast<uint8_t>((af ? 0x30 : 0x10) | (cc & 0x0F)));
    cc = static_cast<uint8_t>(cc + 1);
    if (af) {
      p.push_back(static_cast<uint8_t>(af->size()));
      p.insert(p.end(), af->begin(), af->end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    out_.insert(out_.end(), p.begin(), p.end());
  }

  Bytes& out_;
  uint8_t cc_[0x2000] = {};
};

Bytes pesPacket(uint64_t pts) {
  Bytes p{0x00, 0x00, 0x01, kAudioStreamID};
  PutU16BE(p, static_cast<uint16_t>(3 + 5 + kMP2FrameSize));
  p.push_back(0x84);  // '10', not scrambled, data aligned
  p.push_back(0x80);  // PTS only
  p.push_back(0x05);  // header data length
  p.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
  PutU16BE(p, static_cast<uint16_t>(((pts >> 14) & 0xFFFE) | 1));
  PutU16BE(p, static_cast<uint16_t>(((pts << 1) & 0xFFFE) | 1));
  p.insert(p.end(), std::begin(kMP2Header), std::end(kMP2Header));
  p.resize(p.size() + kMP2FrameSize - sizeof kMP2Header, 0x00);
  return p;
}

}  // namespace

uint32_t MpegCRC32(const uint8_t* data, size_t len) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint32_t>(data[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

Bytes MpegTsStream(size_t frames) {
  Bytes pat;
  PutU16BE(pat, kTSProgramNumber);
  PutU16BE(pat, static_cast<uint16_t>(0xE000 | kTSPMTPID));
  Bytes pmt;
  PutU16BE(pmt, static_cast<uint16_t>(0xE000 | kTSAudioPID));  // PCR PID
  PutU16BE(pmt, 0xF000);                                       // no program descriptors
  pmt.push_back(kStreamTypeMPEG1Audio);
  PutU16BE(pmt, static_cast<uint16_t>(0xE000 | kTSAudioPID));
  PutU16BE(pmt, 0xF000);  // no stream descriptors
  const Bytes patSection = section(0x00, /*transport_stream_id=*/1, pat);
  const Bytes pmtSection = section(0x02, kTSProgramNumber, pmt);

  Bytes out;
  TsMuxer mux(out);
  for (size_t i = 0; i < frames; ++i) {
    if (i % kPSIRepeatFrames == 0) {
      mux.psi(kPATPID, patSection);
      mux.psi(kTSPMTPID, pmtSection);
    }
    const uint64_t pts = kFirstPTS + i * kFrameTicks;
    mux.pes(kTSAudioPID, pesPacket(pts), pts - kPCRDelay);
  }
  while ((out.size() / kTSPacketSize) % kTSPacketsPerRTP != 0) mux.null();
  return out;
}

std::vector<Bytes> MpegTsOverRtp(const Bytes& ts, uint32_t ssrc, uint16_t firstSeq) {
  std::vector<Bytes> packets;
  const size_t chunk = kTSPacketSize * kTSPacketsPerRTP;
  uint16_t seq = firstSeq;
  uint32_t timestamp = 0;
  for (size_t pos = 0; pos < ts.size(); pos += chunk) {
    const size_t end = std::min(ts.size(), pos + chunk);
    RtpBuilder b;
    b.pt(kMP2TPayloadType).seq(seq++).ts(timestamp).ssrc(ssrc);
    b.payload(Bytes(ts.begin() + static_cast<long>(pos), ts.begin() + static_cast<long>(end)));
    packets.push_back(b.Build());
    timestamp += 1800;
  }
  return packets;
}

}  // namespace kvor::testing
