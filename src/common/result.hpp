// The one way internal code reports a failure: a Result holds either the
// value or an error, an enum of the concept that failed. Ordinary bad input
// is a Result with an error, never an exception.
//
//   Result<ReadPacket, PacketError> read_packet(...);
//   if (!r) return fail(r.error());     // or: failure(PacketError::kTooShort)
//   use(r->body);
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace nucore {

// The error half, so a function can return failure(E::k...) for any Result.
template <typename E>
struct Failure {
  E error;
};

template <typename E>
[[nodiscard]] constexpr Failure<E> failure(E error) noexcept {
  return Failure<E>{error};
}

template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(std::is_enum_v<E>, "errors are enums");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure<E> f) : v_(std::in_place_index<1>, f.error) {}      // NOLINT

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  [[nodiscard]] T &operator*() & { return *std::get_if<0>(&v_); }
  [[nodiscard]] const T &operator*() const & { return *std::get_if<0>(&v_); }
  [[nodiscard]] T &&operator*() && { return std::move(*std::get_if<0>(&v_)); }
  [[nodiscard]] T *operator->() { return std::get_if<0>(&v_); }
  [[nodiscard]] const T *operator->() const { return std::get_if<0>(&v_); }

  // The error; only when !ok().
  [[nodiscard]] E error() const noexcept { return *std::get_if<1>(&v_); }

 private:
  std::variant<T, E> v_;
};

// A pointer or an error, as plain members: a variant of the two is built
// in memory byte by byte and read back whole, which stalls the load on the
// hot paths that look a record up.
template <typename T, typename E>
class [[nodiscard]] Result<T *, E> {
  static_assert(std::is_enum_v<E>, "errors are enums");

 public:
  Result(T *value) : value_(value) {}                       // NOLINT: implicit by design
  Result(Failure<E> f) : error_(f.error), failed_(true) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  [[nodiscard]] T *const &operator*() const { return value_; }
  [[nodiscard]] T *const *operator->() const { return &value_; }

  // The error; only when !ok().
  [[nodiscard]] E error() const noexcept { return error_; }

 private:
  T *value_ = nullptr;
  E error_{};
  bool failed_ = false;
};

// A step that gives nothing back but may fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
  static_assert(std::is_enum_v<E>, "errors are enums");

 public:
  Result() = default;
  Result(Failure<E> f) : failed_(true), error_(f.error) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  [[nodiscard]] E error() const noexcept { return error_; }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace nucore
