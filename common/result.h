// The one shape in which our own functions below the controller answer:
// a value, or why there is none. Shaped after C++23's std::expected (which
// the compilers we build with do not have yet), with the error fixed to a
// text for the user and, where the system gave one, its error code.
#pragma once

#include <cstdlib>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

/// Why something failed: a text in plain words that names the file or entry
/// concerned, and the system's own error where one was given (empty when
/// the failure is ours, such as a malformed field).
struct Failure {
  std::string Reason;
  std::error_code Error;
};

/// A failure saying `reason`, with the system's `error` where there is one.
inline Failure Fail(std::string reason, std::error_code error = {}) {
  return Failure{std::move(reason), error};
}

/// A failure that carries only the system's `error` (its reason empty), for
/// the file-system steps whose caller words the message with the file's name.
inline Failure Fail(std::error_code error) { return Failure{std::string(), error}; }

/// A value of type `T`, or the Failure that stopped it. Built implicitly from
/// either, so a function returns its value or `Fail(...)`. Reading the value
/// of a failure is a programming error and ends the program.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Failure>, "a Result holds a value, not a Failure");

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  /// True when there is a value.
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return Checked(); }
  const T& value() const& { return const_cast<Result*>(this)->Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Why there is no value; empty when there is one.
  const std::string& reason() const { return ok() ? Empty() : std::get<1>(state_).Reason; }
  /// The system's error behind the failure; empty when there is a value or
  /// the failure is not the system's.
  std::error_code error() const { return ok() ? std::error_code() : std::get<1>(state_).Error; }
  /// The failure itself, to hand on unchanged (only when not ok()).
  const Failure& failure() const {
    if (ok()) std::abort();
    return std::get<1>(state_);
  }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  T& Checked() {
    if (!ok()) std::abort();
    return std::get<0>(state_);
  }

  std::variant<T, Failure> state_;
};

/// Success with nothing to hand back, or the Failure that stopped it. Built
/// as `Result<void>()` (or `{}`) for success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  /// Why it failed; empty on success.
  const std::string& reason() const { return failure_.Reason; }
  /// The system's error behind the failure; empty on success or when the
  /// failure is not the system's.
  std::error_code error() const { return failure_.Error; }
  /// The failure itself, to hand on unchanged (only when not ok()).
  const Failure& failure() const {
    if (ok()) std::abort();
    return failure_;
  }

 private:
  bool failed_ = false;
  Failure failure_;
};
