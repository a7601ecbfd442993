#include "common/response/response.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/recording_writer.h"

namespace orv::response {
namespace {

TEST(ResponseTest, ErrorHelpers) {
  struct Case {
    Error err;
    int status;
  };
  const Case cases[] = {
      {BadRequest("a"), 400},
      {Unauthorized("b"), 401},
      {Forbidden("c"), 403},
      {NotFound("d"), 404},
      {HTTPError(409, "e"), 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.status, c.status);
    EXPECT_TRUE(c.err.IsHTTP());
  }
  EXPECT_EQ(NotFound("文件不存在").Text(), "文件不存在");
}

TEST(ResponseTest, WriteErrorWithHTTPError) {
  test::RecordingWriter w;
  WriteError(w, NotFound("文件不存在"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"detail\":\"文件不存在\"}\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(ResponseTest, WriteErrorWithPlainError) {
  test::RecordingWriter w;
  WriteError(w, Error{0, "disk full"});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"detail\":\"disk full\"}\n");
}

// A wrapped error answers what its cause answers, with the whole text; the cause is kept.
TEST(ResponseTest, WrappedErrorsKeepTheCausesStatusAndCode) {
  test::RecordingWriter w;
  const Error wrapped = Wrap("load file", Wrap("open", NotFound("文件不存在")));
  WriteError(w, wrapped);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"detail\":\"load file: open: 文件不存在\"}\n");
  EXPECT_TRUE(wrapped.Is(ErrorCode::kNotFound));
  ASSERT_NE(wrapped.cause, nullptr);
  EXPECT_EQ(wrapped.cause->message, "open: 文件不存在");

  test::RecordingWriter plain;
  WriteError(plain, Wrap("read settings", Error{0, "disk full", ErrorCode::kIO}));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, "{\"detail\":\"read settings: disk full\"}\n");
}

TEST(ResponseTest, OtherStatuses) {
  for (int status : {409, 502, 503}) {
    test::RecordingWriter w;
    WriteError(w, HTTPError(status, "x<y"));
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.body, "{\"detail\":\"x\\u003cy\"}\n");
  }
}

TEST(ResponseTest, MapKeysInByteOrder) {
  auto parsed = json::Parse(R"({"url":"/static/a.png","id":3,"file_name":"a.png"})");
  ASSERT_TRUE(parsed.has_value());
  test::RecordingWriter w;
  WriteJSON(w, 200, *parsed);
  EXPECT_EQ(w.body, "{\"file_name\":\"a.png\",\"id\":3,\"url\":\"/static/a.png\"}\n");
}

TEST(ResponseTest, RecordsKeepDeclaredOrder) {
  Json record = Json::object();
  record["success"] = true;
  record["message"] = "操作成功";
  test::RecordingWriter w;
  WriteJSON(w, 201, record);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"success\":true,\"message\":\"操作成功\"}\n");
}

TEST(ResponseTest, HTMLCharactersEscaped) {
  test::RecordingWriter w;
  WriteJSON(w, 200, Json("a<b"));
  EXPECT_EQ(w.body, "\"a\\u003cb\"\n");
}

TEST(ResponseTest, ContentTypeReplacesEarlierValue) {
  test::RecordingWriter w;
  w.headers.Add("Content-Type", "text/plain");
  w.headers.Add("Content-Type", "text/html");
  WriteJSON(w, 200, Json::array());
  EXPECT_EQ(w.headers.Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(w.body, "[]\n");
}

TEST(ResponseTest, UnencodableValueLeavesEmptyBody) {
  test::RecordingWriter w;
  Json v = Json::object();
  v["ratio"] = std::nan("");
  WriteJSON(w, 200, v);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "");
}

TEST(ResponseTest, WriteResult) {
  {
    test::RecordingWriter w;
    WriteResult(w, Result<int>(7));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "7\n");
  }
  {
    test::RecordingWriter w;
    WriteResult(w, Result<int>(std::unexpected(Forbidden("no"))));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "{\"detail\":\"no\"}\n");
  }
  {
    test::RecordingWriter w;
    WriteResult(w, Ok());
    EXPECT_EQ(w.body, "{}\n");
  }
}

}  // namespace
}  // namespace orv::response
