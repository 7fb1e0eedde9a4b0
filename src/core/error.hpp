// Error values and the Result type used by every operation that can fail.
//
// An Error carries a message and an identity. Fixed errors (end of input,
// "packet too short for RTP header", cancellation) are single shared values:
// compare them with is(), never by text. Wrapping prefixes a lower-case context
// phrase and keeps the cause's identity, so
//   Error::wrap("failed to open file", cause).is(cause_identity)
// still holds and the text reads "failed to open file: <cause>".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kvor::core {

// The identity of a fixed error. Defined once per error as an inline
// constexpr ErrorKind (ErrEOF below), compared by address.
struct ErrorKind {
  const char* message;
};

class Error {
 public:
  Error() = default;
  // A fixed error: its message is the kind's message.
  Error(const ErrorKind& kind) : kind_(&kind), message_(kind.message) {}  // NOLINT implicit on purpose
  // A one-off error with its own message and no identity.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error of a fixed kind whose message carries detail ("not UDP packet
  // (protocol 6)"): compares equal to the kind with is(), prints message.
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}

  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.kind_ = cause.kind_;
    return e;
  }

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  bool is(const ErrorKind& kind) const { return kind_ == &kind; }
  const ErrorKind* kind() const { return kind_; }

 private:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(context, cause));
}

// Normal end of a file input (no more records).
inline constexpr ErrorKind ErrEOF{"EOF"};
// A record or header cut short by the end of the file.
inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

// An error from a failed system call, carrying strerror(errno) in lower case
// after the operation and its subject: "open x.pcap: no such file or directory".
Error SystemError(std::string_view op, std::string_view subject, int err);
Error SystemError(std::string_view op, int err);

}  // namespace kvor::core
