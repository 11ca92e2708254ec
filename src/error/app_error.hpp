#pragma once
// The one error type of the core library and its HTTP mapping.

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/result.hpp>

namespace corvel_core::error {

/// Every way an operation of the daemon can fail, as seen by an API client.
class AppError {
 public:
  enum class Kind {
    WindowNotFound,
    Process,
    Screenshot,
    Input,
    Accessibility,
    SandboxNotInitialized,
    BadRequest,
    Io,
    Json,
    Instance,
    ElementNotFound,
  };

  /// An empty Process error; exists only because result types need a default.
  AppError() = default;

  static AppError window_not_found(std::string text) {
    return {Kind::WindowNotFound, std::move(text)};
  }
  static AppError process(std::string text) { return {Kind::Process, std::move(text)}; }
  static AppError screenshot(std::string text) { return {Kind::Screenshot, std::move(text)}; }
  static AppError input(std::string text) { return {Kind::Input, std::move(text)}; }
  static AppError accessibility(std::string text) { return {Kind::Accessibility, std::move(text)}; }
  static AppError sandbox_not_initialized() { return {Kind::SandboxNotInitialized, {}}; }
  static AppError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  /// An operating-system I/O failure; the payload is the error's description.
  static AppError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static AppError io(std::string description) { return {Kind::Io, std::move(description)}; }
  /// A JSON reader/writer failure; the payload is the error's description.
  static AppError json(std::string description) { return {Kind::Json, std::move(description)}; }
  static AppError instance(std::string text) { return {Kind::Instance, std::move(text)}; }
  /// An accessibility element id that leads to no element (404).
  static AppError element_not_found(std::string text) {
    return {Kind::ElementNotFound, std::move(text)};
  }

  Kind kind() const { return kind_; }
  /// The variant's payload text (empty for SandboxNotInitialized).
  const std::string& payload() const { return payload_; }
  /// Fixed prefix plus payload, e.g. "Process error: Process 1000 not found".
  std::string display() const;
  /// The HTTP status this error answers with.
  int http_status() const;
  /// The text placed under "error" in the JSON error body.
  std::string body_text() const;
  /// The compact JSON error body {"error": ...}.
  std::string body_json() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_ = Kind::Process;
  std::string payload_;
};

/// Value-or-AppError, the return type of every fallible operation.
template <class T>
using Result = boost::system::result<T, AppError>;

/// Lets Result<T>::value() throw when it holds an error (only tests use that).
[[noreturn]] void throw_exception_from_error(const AppError& e, const boost::source_location& loc);

/// The thrown form, used only where a Result cannot travel (tests, unwrap helpers).
class AppErrorException : public std::runtime_error {
 public:
  explicit AppErrorException(AppError e) : std::runtime_error(e.display()), error_(std::move(e)) {}
  const AppError& error() const { return error_; }

 private:
  AppError error_;
};

}  // namespace corvel_core::error
