#include "capture/pcap.hpp"

namespace kvor::capture {

struct PCAPCapture::Impl {
  std::string path;
};

PCAPCapture::~PCAPCapture() = default;

core::Result<std::unique_ptr<PCAPCapture>> NewPCAPCapture(const std::string& path, bool, double) {
  return core::Fail(core::Error("failed to open file: open " + path + ": not implemented yet"));
}

std::string PCAPCapture::Address() const { return impl_ ? impl_->path : std::string(); }
core::Status PCAPCapture::Close() { return {}; }
core::Result<Packet> PCAPCapture::ReadPacket(core::Context&) { return core::Fail(core::ErrEOF); }
core::Status PCAPCapture::Start(core::Context&) { return {}; }

}  // namespace kvor::capture
