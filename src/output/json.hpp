// The JSON report: the final statistics of a run as one indented document on
// standard output, plus the small JSON encoder it is written with.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "output/stats.hpp"

namespace kvor::output {

// A streaming JSON encoder. Hand-written because no packaged JSON library
// writes numbers the ECMAScript way (shortest round-trip digits, no ".0" on
// whole values, exponent form outside 1e-6..1e21) together with the
// \u003c \u003e \u0026 escapes the reports promise.
//
// indent 0 writes compact text ({"a":1,"b":[]}); indent n > 0 puts every
// member and array element on its own line, n spaces per level, with ": "
// after keys. Empty arrays and objects are written [] and {}.
//
// With a sink, the text is handed to it in pieces of about kSinkChunk bytes
// as it grows (and the rest on Flush), so that a report of many thousands of
// streams never stands whole in memory; without one it collects in Text().
class JSONWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr size_t kSinkChunk = 64 * 1024;

  explicit JSONWriter(int indent = 2) : indent_(indent) {}
  JSONWriter(int indent, Sink sink) : indent_(indent), sink_(std::move(sink)) { room(kSinkChunk + 4096); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Not-a-number and infinities have no JSON form: they are written as null,
  // as ECMAScript's JSON.stringify does.
  void Number(double v);
  void Bool(bool v);
  void Null();

  std::string_view Text() const { return {data_.get(), len_}; }
  std::string Take();
  // Hands what is pending to the sink (no-op without one).
  void Flush();

 private:
  struct Level {
    bool array;
    size_t count;
  };
  void beforeValue();
  void newline(size_t depth);
  void close(char bracket);
  void quoted(std::string_view s);

  // The text is kept in a plain buffer: std::string's append and push_back
  // are calls into the library, and they made up most of a report's cost.
  char* room(size_t n) {
    if (cap_ - len_ < n) grow(n);
    return data_.get() + len_;
  }
  void put(char c) { *room(1) = c, ++len_; }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void grow(size_t n);

  int indent_;
  Sink sink_;
  std::unique_ptr<char[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// ECMAScript Number.prototype.toString of v ("0", "2.5", "1e+21", "1.5e-7");
// "null" for values that are not finite.
std::string FormatJSONNumber(double v);
// The same, written at p (room for kJSONNumberMax characters); returns the end.
constexpr size_t kJSONNumberMax = 32;
char* WriteJSONNumber(char* p, double v);
// s as a quoted JSON string: the usual escapes, control characters as \u00XX,
// <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, and bytes
// that are not valid UTF-8 replaced by \ufffd.
std::string QuoteJSONString(std::string_view s);
// The same, appended to out.
void AppendQuotedJSONString(std::string& out, std::string_view s);
// How many fractional digits FormatUTC prints: none, milliseconds or microseconds.
enum class UTCPrecision : uint8_t { Seconds, Millis, Micros };
// UTC time "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000Z" or
// "2006-01-02T15:04:05.000000Z" (the fraction truncated, trailing zeros kept).
std::string FormatUTC(core::TimePoint t, UTCPrecision precision);

// The members of the JSON report, written into the object w has open, so
// that the JSON-lines report can write the same ones on one line: all of
// them (the input type under inputTypeKey: the JSON-lines report's "type"
// tells the kind of line); the "summary" object's; one stream's row as
// "sessions" and "ended_streams" show it.
void WriteReportMembers(JSONWriter& w, const RTPStats& stats, std::string_view inputTypeKey = "type");
void WriteSummaryMembers(JSONWriter& w, const RTPStats& stats);
void WriteSessionMembers(JSONWriter& w, const SSRCStats& s);

// The JSON report. Writes nothing during the run.
class JSON : public Output {
 public:
  // out receives the document (standard output, or another descriptor in
  // tests).
  explicit JSON(int out = 1) : out_(out) {}

  core::Status WriteFinal(const RTPStats& stats) override;
  core::Status WriteInterval(const RTPStats&) override { return {}; }

  // The whole document with its final line break.
  std::string Encode(const RTPStats& stats) const;

 private:
  int out_;
};

}  // namespace kvor::output
