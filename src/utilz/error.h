// The one error type of the tree.
//
// An Error is either empty ("no error") or carries a message and, optionally, the
// cause it wraps. Wrapping appends the cause's message after ": ", so a wrapped
// error reads like "failed to write state files: failed to write x.pb: disk full",
// while the cause stays reachable through Cause() and Is().
//
// Fixed error values (ErrAttachmentStorageFull and friends) are made with
// Error::Sentinel() and compared by identity: two sentinels with the same text are
// still different errors. Errors are cheap to copy (one shared pointer).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace utilz {

class Error {
 public:
  // No error.
  Error() = default;

  // A plain error with this message.
  static Error New(std::string message);
  // A fixed error value; copies of it compare equal under Is(), nothing else does.
  static Error Sentinel(std::string message) { return New(std::move(message)); }
  // An error whose message is "<context>: <cause message>" and whose cause is `cause`.
  // Wrapping an empty error gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty for no error.
  const std::string& message() const;
  // The wrapped cause, or an empty error.
  Error cause() const;
  // True when this error or one of its causes is `target` (identity, not text).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value or an error, for operations that produce something.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  T value_{};
  Error err_;
};

}  // namespace utilz
