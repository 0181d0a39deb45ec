// Errors as values. A function that can fail returns Status (no value) or
// Expected<T>. A failure carries its text (for the wire and the log), the
// coded Error when it is one (so handlers answer it unchanged), and a kind,
// set where the failure arises (a MariaDB error number, an HTTP status, a
// gRPC code), so that our own code decides on the kind and never on the
// wording of a text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pkg/errcode/errcode.h"

namespace errcode {

// What kind of failure a Status is, as far as callers act on it.
enum class ErrorKind : uint8_t {
  kOther,        // anything not listed below
  kNotFound,     // the record, object or file does not exist
  kDuplicate,    // a unique key or name is taken
  kDeadlock,     // the database rolled the statement back as a deadlock victim
  kUnavailable,  // the peer or the database cannot be reached or went away
  kTimedOut,     // a time limit passed before the peer answered
  kRefused,      // the peer refused the request (access, credentials)
  kInvalid,      // the input cannot be stored or compared as given (bad text, out of range)
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status OK() { return Status(); }

  // A plain failure with its text.
  static Status Fail(std::string text) { return Fail(ErrorKind::kOther, std::move(text)); }
  static Status Fail(ErrorKind kind, std::string text) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(text), nullptr, kind});
    return s;
  }
  template <class... Args>
  static Status Failf(fmt::format_string<Args...> f, Args&&... args) {
    return Fail(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  static Status Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Fail(kind, fmt::format(f, std::forward<Args>(args)...));
  }

  // A coded failure; its text is the error's text form.
  Status(const Error& e) : rep_(std::make_shared<Rep>(Rep{e.Text(), std::make_shared<Error>(e), ErrorKind::kOther})) {}

  bool Ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return Ok(); }

  // The failure's text; empty on success.
  const std::string& Message() const;
  // The coded error this failure is, or carries; nullptr when it has none.
  const Error* Coded() const { return rep_ ? rep_->coded.get() : nullptr; }
  // The failure's kind; kOther on success.
  ErrorKind Kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }
  bool Is(ErrorKind kind) const { return !Ok() && rep_->kind == kind; }

  // "prefix: text", keeping the coded error and the kind, like wrapping an
  // error.
  Status Wrap(std::string_view prefix) const {
    if (Ok()) return *this;
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{fmt::format("{}: {}", prefix, rep_->text), rep_->coded, rep_->kind});
    return s;
  }

  bool Contains(std::string_view part) const { return !Ok() && rep_->text.find(part) != std::string::npos; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> coded;
    ErrorKind kind;
  };
  std::shared_ptr<const Rep> rep_;  // null on success; shared because immutable
};

inline const std::string& Status::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

// What a failure tells a person: the first detail of its coded error (the
// cause a refusal carries), else its text.
inline std::string DetailOf(const Status& st) {
  const Error* e = st.Coded();
  return e && !e->Details().empty() ? e->Details()[0] : st.Message();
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
