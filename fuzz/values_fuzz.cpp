// Fuzz target: the parsers of command-line values, each round-tripped: a
// duration ("1m30s", --duration, --interval, --rotate), --clock-rate items
// ("96=48000,101=8000", one value per line of the input) and a UDP address
// ("host:port", numbers only: no name is looked up). What parses must print
// in a form that parses back to the same value. Also the JSON encoder: every
// 8 bytes of the input as a number, and the input as a string, written by the
// encoder the reports use, must make a document a JSON parser reads, with
// each number read back exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "core/format.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "output/json.hpp"

using namespace kvor;

namespace {

void duration(std::string_view text) {
  auto d = core::ParseDuration(text);
  if (!d) return;
  const std::string printed = core::FormatDuration(*d);
  auto again = core::ParseDuration(printed);
  if (!again || *again != *d) std::abort();
}

void clockRates(std::string_view text) {
  std::vector<std::string> values;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    values.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto rates = cli::ParseClockRateFlag(values);
  if (!rates) return;
  std::string printed;
  for (size_t pt = 0; pt < rates->Rate.size(); ++pt) {
    if (rates->Rate[pt] == 0) continue;
    if (!printed.empty()) printed += ',';
    // The kind by the encoding name that says it; media needs none.
    const char* encoding = "";
    if (rates->Kind[pt] == rtp::PayloadKind::Event) encoding = "telephone-event/";
    if (rates->Kind[pt] == rtp::PayloadKind::ComfortNoise) encoding = "CN/";
    printed += core::Format("%zu=%s%u", pt, encoding, rates->Rate[pt]);
  }
  if (printed.empty()) return;
  // The rates and kinds read back as themselves.
  auto again = cli::ParseClockRateFlag({printed});
  if (!again || *again != *rates) std::abort();
}

void address(const std::string& text) {
  auto a = core::ResolveUDPAddr(text, core::Lookup::NumbersOnly);
  if (!a) return;
  auto again = core::ResolveUDPAddr(a->String(), core::Lookup::NumbersOnly);
  if (!again) std::abort();
  if (core::DestKey(*a) != core::DestKey(*again) || a->Zone != again->Zone) std::abort();
}

void jsonText(const std::string& text) {
  output::JSONWriter w(0);
  w.BeginArray();
  w.String(text);
  std::vector<double> numbers;
  for (size_t at = 0; at + sizeof(double) <= text.size(); at += sizeof(double)) {
    double v = 0;
    std::memcpy(&v, text.data() + at, sizeof v);
    const std::string alone = output::FormatJSONNumber(v);
    if (alone.size() > output::kJSONNumberMax) std::abort();
    if (std::isfinite(v) && std::strtod(alone.c_str(), nullptr) != v) std::abort();
    numbers.push_back(v);
    w.Number(v);
  }
  w.EndArray();
  const auto doc = nlohmann::json::parse(w.Text(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.size() != numbers.size() + 1) std::abort();
  for (size_t i = 0; i < numbers.size(); ++i) {
    const auto& j = doc[i + 1];
    if (!std::isfinite(numbers[i]) ? !j.is_null() : j.get<double>() != numbers[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  duration(text);
  clockRates(text);
  address(text);
  jsonText(text);
  return 0;
}
