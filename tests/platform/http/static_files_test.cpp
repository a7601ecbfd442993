/*
 * Checks static file serving over real HTTP: a request goes to a test server, through the router
 * and into ServeFile, and the tests compare the status, headers and body that come back. The
 * fixture builds a fresh temporary tree and server for each test, and tests that need other
 * options add their own files, links and routes before they ask. The later tests need no files:
 * one serves strings through ServeContent on its own router, and the rest call the content type
 * and path helpers directly. Tables of cases run in loops that print the input on failure, so the
 * failing row can be told.
 */
#include "platform/http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "http_fixture.h"
#include "platform/http/router.h"
#include "support/swap_loop.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

using orv::test::Fetch;
using orv::test::Get;
namespace fs = std::filesystem;

// A character tells its own offset: '0' is byte 0, 'a' byte 10 and 'z' byte 35. Expected range
// bodies can thus be worked out by hand, so bytes 30-35 are "uvwxyz". Changing the length breaks
// every expected "/36" and Content-Length below.
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// A root folder served under /files/, a secret beside it, and a fixed modification time.
class StaticFilesTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so server_ already exists when the route is
  // added. The tests rely on the same thing when they add routes of their own later.
  StaticFilesTest() {
    dir_.Write("root/digits.txt", std::string(kDigits));
    dir_.Write("root/sub/page.html", "<p>hello</p>");
    dir_.Write("root/blob", std::string("\x01\x02\x03binary", 9));
    dir_.Write("secret.txt", "top secret");
    // The target exists, so a 404 for this link comes from its leading out of the root and not
    // from a dangling link.
    fs::create_symlink(dir_.Join("secret.txt"), dir_.Join("root/link-out.txt"));
    fs::create_symlink(dir_.Join("root/digits.txt"), dir_.Join("root/link-in.txt"));
    // Two days ago is later than the 2001 date used in ConditionalRequests, so that date counts as
    // older than the file.
    fs::last_write_time(dir_.Join("root/digits.txt"), fs::file_time_type::clock::now() - std::chrono::hours(48));
    router_.Handle("", "/files/*", [this](ResponseWriter& w, Request& r) { ServeFile(w, r, dir_.Join("root"), r.Param("*")); });
  }

  // Serves the tests that need another method or request headers; a plain GET goes through Get
  // instead.
  orv::test::HttpResponse Call(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch({std::move(method), server_.Url(path), std::move(headers), "", 10000});
  }

  // The order of these three members matters. server_ is built from router_, and the handlers read
  // dir_ through the captured this. Destruction runs backwards, so the server goes first, while
  // the router and the folder still exist.
  orv::test::TempDir dir_;
  Router router_;
  test::TestServer server_{router_.AsHandler()};
};

TEST_F(StaticFilesTest, ServesFilesWithTypeLengthAndLastModified) {
  auto txt = Get(server_.Url("/files/digits.txt"));
  EXPECT_EQ(txt.status, 200);
  EXPECT_EQ(txt.body, kDigits);
  EXPECT_EQ(txt.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(txt.Header("Content-Length"), "36");
  EXPECT_EQ(txt.Header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(txt.Header("Last-Modified").ends_with(" GMT"));
  EXPECT_EQ(Get(server_.Url("/files/sub/page.html")).Header("Content-Type"), "text/html; charset=utf-8");
  // With no extension to go by, the type has to come from the content.
  EXPECT_EQ(Get(server_.Url("/files/blob")).Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Get(server_.Url("/files/link-in.txt")).body, kDigits);  // a link that stays inside is fine

  auto head = Call("HEAD", "/files/digits.txt");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length a GET would send, although the body stays empty.
  EXPECT_EQ(head.Header("Content-Length"), "36");
  EXPECT_EQ(head.body, "");
}

// Folders, missing files and escapes must all give the same answer, so a client can't tell a
// refused file from one that isn't there. In the paths, %2e%2e is an encoded ".." and %5c an
// encoded backslash; "sub/../../secret.txt" goes down one level and up two, which ends beside the
// root.
TEST_F(StaticFilesTest, RefusesFoldersTraversalAndLinksOutOfTheRoot) {
  for (std::string path : {"/files/sub", "/files/sub/", "/files/", "/files/missing.txt", "/files/../secret.txt",
                           "/files/%2e%2e/secret.txt", "/files/sub/../../secret.txt", "/files/..%5csecret.txt",
                           "/files/link-out.txt"}) {
    auto resp = Get(server_.Url(path));
    EXPECT_EQ(resp.status, 404) << path;
    EXPECT_EQ(resp.body, "404 page not found\n") << path;
  }
}

TEST_F(StaticFilesTest, FilterSeesTheFileALinkLeadsTo) {
  // The filter refuses "private" and everything below it, as named below the root's real path.
  dir_.Write("root/private/key.txt", "key");
  // Shares the first letters of the refused folder but lies outside it, so it must still be
  // served.
  dir_.Write("root/private.txt", "fine");
  fs::create_symlink(dir_.Join("root/private"), dir_.Join("root/looks-harmless"));
  fs::create_symlink(dir_.Join("root/private/key.txt"), dir_.Join("root/key.png"));
  fs::create_symlink(dir_.Join("root/sub/page.html"), dir_.Join("root/private-link.html"));
  // The root itself reached through a link: names stay relative to its real path.
  fs::create_symlink(dir_.Join("root"), dir_.Join("root-link"));
  // True means refuse, which the client sees as a 404. The name tested is that of the resolved
  // file: a request for looks-harmless/key.txt arrives here as "private/key.txt" and is refused.
  // The slash in the prefix is what lets "private.txt" through.
  auto refuse = [](std::string_view rel) { return rel == "private" || rel.starts_with("private/"); };
  router_.Handle("", "/filtered/*", [this, refuse](ResponseWriter& w, Request& r) {
    ServeFile(w, r, dir_.Join("root"), r.Param("*"), {.refuse = refuse});
  });
  router_.Handle("", "/via-link/*", [this, refuse](ResponseWriter& w, Request& r) {
    ServeFile(w, r, dir_.Join("root-link"), r.Param("*"), {.refuse = refuse});
  });
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/filtered/private/key.txt", 404},
      {"/filtered/looks-harmless/key.txt", 404},
      {"/filtered/key.png", 404},
      {"/via-link/key.png", 404},
      {"/via-link/private/key.txt", 404},
      {"/filtered/private.txt", 200},
      {"/filtered/private-link.html", 200},  // the name is not the file: it leads to sub/page.html
      {"/via-link/digits.txt", 200},
  };
  for (const auto& c : cases) {
    auto resp = Get(server_.Url(c.path));
    EXPECT_EQ(resp.status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(resp.body, "404 page not found\n") << c.path;
    }
  }
}

// A hard link gives a file a second name, perhaps beside files the root does not offer: with
// single_link only a file of one name is served, as its opened descriptor tells.
TEST_F(StaticFilesTest, SingleLinkRefusesHardLinks) {
  dir_.Write("root/alone.txt", "alone");
  // The file now has two names, so its link count is 2, while alone.txt has 1. Unlike a symbolic
  // link, a hard link has no target path that could be seen to lead out of the root, which is why
  // the plain /files/ route serves it.
  fs::create_hard_link(dir_.Join("secret.txt"), dir_.Join("root/shared.txt"));
  router_.Handle("", "/single/*", [this](ResponseWriter& w, Request& r) {
    ServeFile(w, r, dir_.Join("root"), r.Param("*"), {.single_link = true});
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/single/shared.txt", 404, "404 page not found\n"},
      {"/single/alone.txt", 200, "alone"},
      {"/files/shared.txt", 200, "top secret"},  // without the option it is a file like any other
  };
  for (const auto& c : cases) {
    auto resp = Get(server_.Url(c.path));
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

// A folder below the root swapped for a link out of it, again and again while its file is
// asked for: each answer is the file inside or 404, never the one the link leads to.
TEST_F(StaticFilesTest, AFolderSwappedForALinkOutsideIsNeverServed) {
  // Named like the file in root/sub, so the requested path exists in both states of the swap and
  // the body alone tells which file was read.
  dir_.Write("outside/page.html", "outside");
  fs::create_directory_symlink(dir_.Join("outside"), dir_.Join("root/sub.link"));
  int outside = 0;
  {
    // The inner scope ends the swapping before the checks below. The last of them needs root/sub
    // to be the real folder again.
    orv::test::SwapLoop swapping(dir_.Join("root/sub"), dir_.Join("root/sub.link"));
    // Each comparison adds 0 or 1, so a 404 during a swap isn't counted as a failure.
    for (int i = 0; i < 500; ++i) outside += Get(server_.Url("/files/sub/page.html")).body == "outside";
  }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(Get(server_.Url("/files/sub/page.html")).body, "<p>hello</p>");
}

TEST_F(StaticFilesTest, ByteRanges) {
  struct Case {
    std::string range;
    long status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/36"},
      {"bytes=30-", 206, "uvwxyz", "bytes 30-35/36"},
      {"bytes=-3", 206, "xyz", "bytes 33-35/36"},
      {"bytes=34-99", 206, "yz", "bytes 34-35/36"},
      {"bytes=36-40", 416, "invalid range: failed to overlap\n", "bytes */36"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */36"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"pages=1-2", 416, "invalid range\n", ""},
  };
  for (const auto& c : cases) {
    auto resp = Call("GET", "/files/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(resp.status, c.status) << c.range;
    EXPECT_EQ(resp.body, c.body) << c.range;
    EXPECT_EQ(resp.Header("Content-Range"), c.content_range) << c.range;
  }
}

TEST_F(StaticFilesTest, SeveralRangesAnswerMultipartByteranges) {
  auto resp = Call("GET", "/files/digits.txt", {{"Range", "bytes=0-1, 10-12"}});
  EXPECT_EQ(resp.status, 206);
  std::string ctype = resp.Header("Content-Type");
  // Must stop the test on failure, since the boundary is cut out of this very string. The first
  // '=' is the one just before it.
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  // The first delimiter has no line break before it, the later ones do, and the closing one ends
  // in "--". Each part carries the file's own type, as the response header holds the multipart
  // type.
  EXPECT_EQ(resp.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                           "\r\n--" + boundary + "\r\nContent-Range: bytes 10-12/36\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc" +
                           "\r\n--" + boundary + "--\r\n");
  // Counts the delimiters and part headers too, not just the five bytes of file data.
  EXPECT_EQ(resp.Header("Content-Length"), std::to_string(resp.body.size()));
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  // Taken from the server, as the date must match the file exactly. It has whole seconds while the
  // file's time may hold a fraction, so the 304 below depends on the fraction being ignored.
  std::string modified = Get(server_.Url("/files/digits.txt")).Header("Last-Modified");
  const std::string earlier = "Mon, 01 Jan 2001 00:00:00 GMT";

  auto not_modified = Call("GET", "/files/digits.txt", {{"If-Modified-Since", modified}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(not_modified.Header("Content-Type"), "");
  EXPECT_EQ(Call("GET", "/files/digits.txt", {{"If-Modified-Since", earlier}}).status, 200);
  // A date that can't be parsed is ignored, and the file is sent as if the header were absent.
  EXPECT_EQ(Call("GET", "/files/digits.txt", {{"If-Modified-Since", "not a date"}}).status, 200);
  // The file changed after the given date, so the precondition fails.
  EXPECT_EQ(Call("GET", "/files/digits.txt", {{"If-Unmodified-Since", earlier}}).status, 412);

  // If-Range with the current date keeps the range; with another date the whole file comes.
  auto same = Call("GET", "/files/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", modified}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, "01");
  auto stale = Call("GET", "/files/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", earlier}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, kDigits);
}

TEST(ServeContent, KeepsAGivenTypeAndSniffsOtherwise) {
  Router router;
  router.Get("/typed", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/x-custom");
    // The name would give text/html, but a type set before the call wins.
    ServeContent(w, r, "x.html", Time{}, "<html>");
  });
  router.Get("/sniffed", [](ResponseWriter& w, Request& r) { ServeContent(w, r, "noext", Time{}, "%PDF-1.7 ..."); });
  test::TestServer server(router.AsHandler());
  auto typed = Get(server.Url("/typed"));
  EXPECT_EQ(typed.Header("Content-Type"), "application/x-custom");
  EXPECT_EQ(typed.Header("Last-Modified"), "");  // zero time: no date
  EXPECT_EQ(Get(server.Url("/sniffed")).Header("Content-Type"), "application/pdf");
}

// The extension is matched in any letter case and taken from the last path component, so the dot
// in "dir.d/noext" doesn't count. An unknown or missing extension gives an empty string.
TEST(ContentTypes, ByExtension) {
  struct Case {
    std::string name, type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"app.JS", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},            {"a/b/logo.PNG", "image/png"},
      {"p.jpeg", "image/jpeg"},                   {"i.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},                  {"x.wasm", "application/wasm"},
      {"r.md", "text/markdown; charset=utf-8"},   {"v.mp4", "video/mp4"},
      {"noext", ""},                              {"dir.d/noext", ""},
      {"x.unknownext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

// Parameters after ';', surrounding spaces and letter case are ignored in the lookup. The vectors
// are compared in order, so ".jpeg" must come before ".jpg".
TEST(ContentTypes, ExtensionsOfAType) {
  struct Case {
    std::string type;
    std::vector<std::string> extensions;
  } cases[] = {
      {"image/jpeg", {".jpeg", ".jpg"}},
      {"IMAGE/PNG", {".png"}},
      {"text/html; charset=utf-8", {".htm", ".html"}},
      {"text/html", {".htm", ".html"}},
      {" application/pdf ; q=1", {".pdf"}},
      {"application/x-unknown", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionsByType(c.type), c.extensions) << c.type;
}

TEST(ContentTypes, Sniffing) {
  // Leading spaces don't hide the HTML marker, and empty data counts as text. The row with a zero
  // byte passes its length of 5, because a plain literal would end at "ab" and look like text.
  struct Case {
    std::string data, type;
  } cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"%PDF-1.4", "application/pdf"},
      {"PK\x03\x04rest", "application/zip"},
      {"plain words\nand lines\t", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.type) << c.data;
}

// The result starts with a slash and ends in one only when it is the root itself. A ".." with
// nothing left to remove stays at the root: "/a/b/../../.." drops b, then a, and the third has no
// effect. "..b" is an ordinary name.
TEST(CleanPathTest, ResolvesDotsAndSeparatorsToARootedPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},       {"//a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"../../etc", "/etc"}, {"/a/b/../../..", "/"},
      {"/./", "/"},       {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orv::http
