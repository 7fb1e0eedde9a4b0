// Replaying the inputs kept in tests/corpus/<name>/: fuzzing seeds and inputs
// that once broke a reader or parser, each named for what it shows. Under the
// sanitizer build these replays are the regression run of the fuzz targets.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "capture/source.hpp"

namespace kvor::testing {

// Calls each with the path of every file in tests/corpus/<name>/, in name
// order, under a trace that names the file. Fails the test when the folder is
// missing or holds no file.
void ForEachCorpusInput(std::string_view name,
                        const std::function<void(const std::filesystem::path& path)>& each);

// Starts src and reads it to its end, calling onPacket for every datagram
// (when given); a read that fails with anything but the end of input must
// carry a message. Stops after maxReads reads and fails the test if the input
// has not ended by then: a damaged file must not yield packets or errors
// without end. Closes src.
void ReadToEnd(capture::Source& src, size_t maxReads,
               const std::function<void(core::Packet& pkt)>& onPacket = {});

}  // namespace kvor::testing
