/*
 * Exercises the request extractors. Path parameters are parsed as unsigned 32-bit numbers, and
 * query strings are percent-decoded into typed fields. JSON bodies are gated on their content
 * type, and typed optional fields are read from a parsed body. Each failure is checked for its
 * status and its fixed text prefix: 400 with "Invalid URL: " for paths, 400 with "Failed to
 * deserialize query string: " for queries, 415 for a wrong content type, and 422 for a JSON field
 * of the wrong kind or range.
 */
#include <gtest/gtest.h>

#include "server/extract.hpp"

using namespace corvel_core::server;

namespace {

TEST(ExtractTest, PathNumbersAreUnsigned32Bit) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  };
  // Plain decimal digits from 0 to UINT32_MAX pass. One past the top fails, as do any sign,
  // trailing letters, empty text and a leading space, so the parser neither trims nor accepts '+'.
  const Case cases[] = {
      {"0", true, 0},           {"1000", true, 1000}, {"4294967295", true, UINT32_MAX},
      {"4294967296", false, 0}, {"-1", false, 0},     {"+5", false, 0},
      {"12a", false, 0},        {"", false, 0},       {" 7", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Request req;
    req.params["pid"] = c.text;
    auto r = extract::path_u32(req, "pid");
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().status, 400);
      // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
      EXPECT_EQ(r.error().text.rfind("Invalid URL: ", 0), 0u) << r.error().text;
    }
  }
}

TEST(ExtractTest, QueryDecodingAndTypedFields) {
  Request req;
  // '+' decodes to a space just like %20, so name becomes "a b c". Both "empty=" and a bare "flag"
  // give an empty value rather than counting as absent.
  req.query = "x=10&name=a%20b+c&empty=&flag";
  auto q = extract::QueryFields::parse(req);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->required_u32("x"), 10u);
  EXPECT_EQ(*q->get("name"), "a b c");
  EXPECT_EQ(*q->get("empty"), "");
  EXPECT_EQ(*q->get("flag"), "");
  // optional_u32 returns a Result around an optional, so a missing key is success with no value.
  // required_u32 on a missing key is a 400 error instead.
  EXPECT_FALSE(q->optional_u32("missing")->has_value());

  const char* bad_phrase = "Failed to deserialize query string: ";
  auto not_number = q->required_u32("name");
  ASSERT_FALSE(not_number);
  EXPECT_EQ(not_number.error().text.rfind(bad_phrase, 0), 0u);
  auto missing = q->required_u32("y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 400);
  EXPECT_EQ(missing.error().text.rfind(bad_phrase, 0), 0u);

  // A malformed percent escape fails the whole parse, not just that field.
  req.query = "x=%zz";
  auto broken = extract::QueryFields::parse(req);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.rfind(bad_phrase, 0), 0u);
}

TEST(ExtractTest, QuerySigned32BitNumbers) {
  struct Case {
    const char* query;
    bool ok;
    std::int32_t value;
  };
  // The range is exactly int32: INT32_MIN and INT32_MAX pass, and one beyond either fails. "-0" is
  // zero, and %2D is decoded to a minus before the number is read. '+', a lone sign, empty text
  // and decimals are refused. A missing x fails in required_i32, while parse itself still
  // succeeds.
  const Case cases[] = {{"x=0", true, 0},
                        {"x=-0", true, 0},
                        {"x=2147483647", true, INT32_MAX},
                        {"x=-2147483648", true, INT32_MIN},
                        {"x=2147483648", false, 0},
                        {"x=-2147483649", false, 0},
                        {"x=%2D5", true, -5},
                        {"x=+5", false, 0},
                        {"x=-", false, 0},
                        {"x=", false, 0},
                        {"x=1.5", false, 0},
                        {"y=1", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    auto q = extract::QueryFields::parse(req);
    ASSERT_TRUE(q);
    auto r = q->required_i32("x");
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().status, 400);
      EXPECT_EQ(r.error().text.rfind("Failed to deserialize query string: ", 0), 0u)
          << r.error().text;
    }
  }
}

TEST(ExtractTest, JsonContentTypesAccepted) {
  // Matching ignores case and any parameters after ';', and accepts a +json suffix.
  for (const char* ct : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.corvel+json"}) {
    SCOPED_TRACE(ct);
    Request req;
    req.headers.emplace_back("content-type", ct);
    req.body = "{}";
    EXPECT_TRUE(extract::json_body(req));
  }
  // A near match is not enough: "application/jsonp" and a bare "json" get 415 just like
  // text/plain.
  for (const char* ct : {"text/plain", "application/jsonp", "json"}) {
    SCOPED_TRACE(ct);
    Request req;
    req.headers.emplace_back("content-type", ct);
    req.body = "{}";
    auto r = extract::json_body(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 415);
  }
}

TEST(ExtractTest, DuplicatesMatterOnlyAtTopLevelForReadFields) {
  Request req;
  req.headers.emplace_back("content-type", "application/json");
  // Neither the duplicated top-level "extra" nor the duplicated nested "a" is read, and opening
  // the body and reading "mode" still succeed.
  req.body = R"({"extra":1,"extra":2,"nested":{"a":1,"a":2},"mode":"cli"})";
  auto body = extract::json_body(req);
  ASSERT_TRUE(body);
  auto fields = extract::JsonFields::open(*body);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields->required_string("mode"), "cli");
}

// Optional numbers and flags: absent and null are "not given"; anything else must fit.
TEST(ExtractTest, OptionalNumbersAndFlags) {
  Request req;
  req.headers.emplace_back("content-type", "application/json");
  // 4294967296 is UINT32_MAX + 1, so it fits optional_u64 but not optional_u32. -1 and the string
  // "1" are the wrong JSON kind for u64, and 0 is not a boolean.
  req.body = R"({"n":4294967295,"big":4294967296,"neg":-1,"s":"1","nul":null,"t":true,"f":0})";
  auto body = extract::json_body(req);
  ASSERT_TRUE(body);
  auto fields = extract::JsonFields::open(*body);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields->optional_u32("n"), 4294967295u);
  EXPECT_EQ(*fields->optional_u32("absent"), std::nullopt);
  EXPECT_EQ(*fields->optional_u32("nul"), std::nullopt);
  EXPECT_EQ(*fields->optional_u64("big"), 4294967296u);
  EXPECT_EQ(*fields->optional_bool("t"), true);
  EXPECT_EQ(*fields->optional_bool("nul"), std::nullopt);
  // Each detail names the field, then says "invalid value" for a number out of range or "invalid
  // type" for a mismatched JSON kind, quoting the value it saw.
  const std::pair<Rejection, std::string> rejected[] = {
      {fields->optional_u32("big").error(),
       "big: invalid value: integer `4294967296`, expected u32"},
      {fields->optional_u64("neg").error(), "neg: invalid type: integer `-1`, expected u64"},
      {fields->optional_u64("s").error(), "s: invalid type: string \"1\", expected u64"},
      {fields->optional_bool("f").error(), "f: invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& [rejection, detail] : rejected) {
    SCOPED_TRACE(detail);
    EXPECT_EQ(rejection.status, 422);
    // Every rejection has status 422 and the same prefix before its field detail.
    EXPECT_EQ(rejection.text,
              "Failed to deserialize the JSON body into the target type: " + detail);
  }
}

}  // namespace
