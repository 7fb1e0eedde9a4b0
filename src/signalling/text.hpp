// Small helpers over text views shared by the SIP and SDP parsers. Every
// operation stays inside the view it is given (find/substr on
// std::string_view), so no parser indexes the message bytes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kvor::signalling {

// The bytes of a datagram or stream buffer as text (a view of the same bytes).
inline std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The view without leading and trailing blanks (space, tab).
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive equality (header names, methods' encodings).
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

inline bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// A decimal number of 1 to 10 digits, nothing else, at most max.
inline std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Splits off the text up to the first sep: returns it and leaves rest after
// sep (or empty when sep does not occur).
inline std::string_view SplitFirst(std::string_view& rest, char sep) {
  const size_t at = rest.find(sep);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return head;
}

// The next line of text and the rest after its end; a line ends with CRLF
// or a bare LF, which are not part of it. The last line may lack an end.
inline std::string_view NextLine(std::string_view& rest) {
  std::string_view line = SplitFirst(rest, '\n');
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace kvor::signalling
