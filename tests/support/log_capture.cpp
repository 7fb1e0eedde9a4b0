#include "support/log_capture.hpp"

#include <fcntl.h>

#include "log/logger.hpp"

namespace kvor::testing {

LogCapture::LogCapture() : prevLevel_(log::GetLevel()), prevNoANSI_(log::NoANSI()) {
  // A full pipe drops lines rather than stalling the code under test.
  fcntl(pipe_.fd[1], F_SETFL, O_NONBLOCK);
  log::SetOutputFD(pipe_.fd[1]);
  log::SetLevel("debug");
  log::SetNoANSI(true);
}

LogCapture::~LogCapture() {
  log::SetOutputFD(2);
  log::SetNoANSI(prevNoANSI_);
  static const char* const kNames[] = {"debug", "info", "warn", "error"};
  if (prevLevel_ >= 0 && prevLevel_ <= 3) log::SetLevel(kNames[prevLevel_]);
}

std::string LogCapture::Text() {
  text_ += pipe_.Drain();
  return text_;
}

}  // namespace kvor::testing
