/*
 * Checks that each AppError factory gives the expected HTTP status, display text and JSON body.
 * The table shows two body rules. 404 and 400 errors put only their message in the body. 500
 * errors put the full display text, with its prefix. A second test checks that quotes in a message
 * are escaped inside the JSON string.
 */
#include <gtest/gtest.h>

#include "error/app_error.hpp"

using corvel_core::error::AppError;

namespace {

// One table row: an error and the exact status, display string and JSON body it must produce.
struct Case {
  AppError error;
  int status;
  const char* display;
  const char* body;
};

TEST(AppErrorTest, DisplayStatusAndBodyFollowTheMapping) {
  const Case cases[] = {
      {AppError::window_not_found("Corvel"), 404, "Window not found: Corvel",
       R"({"error":"Corvel"})"},
      {AppError::process("boom"), 500, "Process error: boom", R"({"error":"Process error: boom"})"},
      {AppError::screenshot("x"), 500, "Screenshot failed: x",
       R"({"error":"Screenshot failed: x"})"},
      {AppError::input("x"), 500, "Input injection failed: x",
       R"({"error":"Input injection failed: x"})"},
      {AppError::accessibility("x"), 500, "Accessibility error: x",
       R"({"error":"Accessibility error: x"})"},
      {AppError::sandbox_not_initialized(), 500, "Sandbox not initialized",
       R"({"error":"Sandbox not initialized"})"},
      {AppError::bad_request("nope"), 400, "Bad request: nope", R"({"error":"nope"})"},
      {AppError::io(std::make_error_code(std::errc::permission_denied)), 500,
       "IO error: Permission denied", R"({"error":"IO error: Permission denied"})"},
      {AppError::json("bad"), 500, "JSON error: bad", R"({"error":"JSON error: bad"})"},
      {AppError::instance("Sandbox 'ab' not found"), 404, "Instance error: Sandbox 'ab' not found",
       R"({"error":"Sandbox 'ab' not found"})"},
      {AppError::element_not_found("Element 1:0 not found"), 404,
       "Element not found: Element 1:0 not found", R"({"error":"Element 1:0 not found"})"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row's display text, since the loop would otherwise hide which
    // row failed.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.http_status(), c.status);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.body_json(), c.body);
  }
}

TEST(AppErrorTest, BodyEscapesQuotes) {
  // The message's quotes come back backslash-escaped, so the body stays valid JSON.
  EXPECT_EQ(AppError::process("say \"hi\"").body_json(),
            R"({"error":"Process error: say \"hi\""})");
}

}  // namespace
