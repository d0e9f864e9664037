#pragma once
// One result type for every call of the host that can fail: a value, or the plain sentence
// that says why. The bridge turns it into the page's reply; nothing else does.
#include <optional>
#include <string>
#include <utility>

namespace norvela {

template <class T>
struct [[nodiscard]] Outcome {
  std::optional<T> value;
  std::string error;

  static Outcome ok(T v) { return {std::move(v), {}}; }
  static Outcome fail(std::string e) { return {std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
  // The failure of one call passed on as the failure of another.
  template <class U>
  static Outcome from(const Outcome<U>& failed) { return fail(failed.error); }
};

template <>
struct [[nodiscard]] Outcome<void> {
  bool succeeded = true;
  std::string error;

  static Outcome ok() { return {true, {}}; }
  static Outcome fail(std::string e) { return {false, std::move(e)}; }
  explicit operator bool() const { return succeeded; }
  template <class U>
  static Outcome from(const Outcome<U>& failed) { return fail(failed.error); }
};

}  // namespace norvela
