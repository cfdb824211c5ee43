// The outcome the service's lower layers return instead of printing: an
// operation either succeeded or carries one message saying why not, which
// the caller logs once (or hands to the client where an answer needs it).
//
// Plain values; safe to pass between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>

class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return ok(); }
  // Why the operation failed; empty on success.
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : message_(message.empty() ? "failed" : std::move(message)) {}
  std::string message_;
};

// A value, or the reason there is none.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)), status_(Status::success()) {}  // NOLINT: implicit on purpose
  StatusOr(Status failure) : status_(std::move(failure)) {}                      // NOLINT: from a failure

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Status status_;
};
