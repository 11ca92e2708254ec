#include "error/app_error.hpp"

#include <boost/json.hpp>

namespace corvel_core::error {

std::string AppError::display() const {
  switch (kind_) {
    case Kind::WindowNotFound:
      return "Window not found: " + payload_;
    case Kind::Process:
      return "Process error: " + payload_;
    case Kind::Screenshot:
      return "Screenshot failed: " + payload_;
    case Kind::Input:
      return "Input injection failed: " + payload_;
    case Kind::Accessibility:
      return "Accessibility error: " + payload_;
    case Kind::SandboxNotInitialized:
      return "Sandbox not initialized";
    case Kind::BadRequest:
      return "Bad request: " + payload_;
    case Kind::Io:
      return "IO error: " + payload_;
    case Kind::Json:
      return "JSON error: " + payload_;
    case Kind::Instance:
      return "Instance error: " + payload_;
    case Kind::ElementNotFound:
      return "Element not found: " + payload_;
  }
  return payload_;
}

int AppError::http_status() const {
  switch (kind_) {
    case Kind::WindowNotFound:
    case Kind::Instance:
    case Kind::ElementNotFound:
      return 404;
    case Kind::BadRequest:
      return 400;
    default:
      return 500;
  }
}

std::string AppError::body_text() const {
  switch (kind_) {
    case Kind::WindowNotFound:
    case Kind::BadRequest:
    case Kind::Instance:
    case Kind::ElementNotFound:
      return payload_;
    default:
      return display();
  }
}

std::string AppError::body_json() const {
  boost::json::object body;
  body["error"] = body_text();
  return boost::json::serialize(body);
}

void throw_exception_from_error(const AppError& e, const boost::source_location&) {
  throw AppErrorException(e);
}

}  // namespace corvel_core::error
