// Errors as values. A function that can fail returns Status (no value) or
// Expected<T>. A failure carries its text, and the coded Error when it is
// one, so handlers can answer a coded error unchanged and callers can still
// tell failures apart by substrings of the text ("record not found",
// "Duplicate entry"), as the rest of the system does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pkg/errcode/errcode.h"

namespace errcode {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status OK() { return Status(); }

  // A plain failure with its text.
  static Status Fail(std::string text) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(text), nullptr});
    return s;
  }
  template <class... Args>
  static Status Failf(fmt::format_string<Args...> f, Args&&... args) {
    return Fail(fmt::format(f, std::forward<Args>(args)...));
  }

  // A coded failure; its text is the error's text form.
  Status(const Error& e) : rep_(std::make_shared<Rep>(Rep{e.Text(), std::make_shared<Error>(e)})) {}

  bool Ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return Ok(); }

  // The failure's text; empty on success.
  const std::string& Message() const;
  // The coded error this failure is, or carries; nullptr when it has none.
  const Error* Coded() const { return rep_ ? rep_->coded.get() : nullptr; }

  // "prefix: text", keeping the coded error, like wrapping an error.
  Status Wrap(std::string_view prefix) const {
    if (Ok()) return *this;
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{fmt::format("{}: {}", prefix, rep_->text), rep_->coded});
    return s;
  }

  bool Contains(std::string_view part) const { return !Ok() && rep_->text.find(part) != std::string::npos; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> coded;
  };
  std::shared_ptr<const Rep> rep_;  // null on success; shared because immutable
};

inline const std::string& Status::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

// A value or the failure that prevented it.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::move(value)) {}
  Expected(Status failure) : v_(std::move(failure)) {
    if (std::get<Status>(v_).Ok()) v_ = Status::Fail("Expected built from a success status without a value");
  }
  Expected(const Error& e) : v_(Status(e)) {}

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }

  // The failure; Status::OK() when there is a value.
  Status Err() const { return Ok() ? Status::OK() : std::get<1>(v_); }
  const std::string& Message() const {
    static const std::string kEmpty;
    return Ok() ? kEmpty : std::get<1>(v_).Message();
  }

  T ValueOr(T fallback) const& { return Ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace errcode
