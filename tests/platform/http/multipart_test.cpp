#include "platform/http/multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http_fixture.h"
#include "platform/httpclient/multipart.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

using orv::test::Fetch;

std::string Part(std::string_view disposition, std::string_view content, std::string_view type = "") {
  std::string out = "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n";
  if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
  return out + "\r\n" + std::string(content) + "\r\n";
}

// Parses with a 10-byte memory limit and describes the form in the answer.
void DescribeForm(ResponseWriter& w, Request& r) {
  auto form = ParseMultipart(r, 10);
  if (!form) {
    w.Write("error: " + form.error().message);
    return;
  }
  std::string out;
  for (const auto& [key, values] : (*form)->values)
    for (const auto& v : values) out += "value " + key + "=" + v + "\n";
  for (const auto& [key, files] : (*form)->files)
    for (const auto& f : files) {
      auto bytes = f.ReadAll();
      out += "file " + key + " name=" + f.filename + " type=" + f.content_type + " size=" + std::to_string(f.size) +
             " bytes=" + (bytes ? *bytes : "?") + (f.temp_path.empty() ? " memory" : " spilled") + "\n";
      if (!f.temp_path.empty()) {
        w.Header().Add("X-Spill", f.temp_path);
        if (!std::filesystem::exists(f.temp_path)) out += "spill file missing\n";
        auto spill = f.OpenSpill();
        std::string streamed(static_cast<size_t>(f.size) + 1, '\0');
        const ssize_t n = spill ? ::read(spill->get(), streamed.data(), streamed.size()) : -1;
        if (!bytes || n != f.size || streamed.substr(0, static_cast<size_t>(n)) != *bytes) out += "spill stream differs\n";
      }
    }
  w.Write(out);
}

// A server whose parts beyond memory spill into a private folder of the test's.
struct SpillingServer {
  orv::test::TempDir spills;
  test::TestServer server{DescribeForm, ServerOptions{.spill_dir = spills.path()}};
  std::string Url(std::string_view path) const { return server.Url(path); }
};

TEST(Multipart, ValuesInMemoryFilesSpillBeyondTheLimitAndSpillsAreRemoved) {
  SpillingServer server;
  std::string big = "0123456789\r\n--XyZnot-a-boundary\r\n0123456789";  // looks like a delimiter, is not
  std::string body = Part("name=\"title\"", "Hello world") +
                     Part("name=\"small\"; filename=\"C:\\\\docs\\\\small.txt\"", "tiny", "text/plain") +
                     Part("name=\"big\"; filename=\"big.bin\"", big, "application/octet-stream") +
                     Part("name=\"title\"", "second") + Part("name=\"utf\"; filename*=UTF-8''%E6%96%87.txt", "x") +
                     Part("filename=\"nameless.txt\"", "ignored") + "--XyZ--\r\n";
  auto resp = Fetch({"POST", server.Url("/upload"), {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, body, 10000});
  EXPECT_EQ(resp.body,
            "value title=Hello world\n"
            "value title=second\n"
            "file big name=big.bin type=application/octet-stream size=43 bytes=" + big + " spilled\n"
            "file small name=small.txt type=text/plain size=4 bytes=tiny memory\n"
            "file utf name=文.txt type= size=1 bytes=x memory\n");
  std::string spill = resp.Header("X-Spill");
  ASSERT_FALSE(spill.empty());
  EXPECT_EQ(std::filesystem::path(spill).parent_path(), server.spills.path()) << "spilled into the private folder";
  EXPECT_FALSE(std::filesystem::exists(spill));  // removed with the form, before the answer went out
}

// What our outbound writer makes, the server's reader takes back whole; names that would break
// out of their quoted header parameter are defused.
TEST(Multipart, OutboundBodiesReadBackWhole) {
  SpillingServer server;
  httpclient::MultipartBody form;
  form.AddField("file_type", "stream");
  form.AddField("bad\"name\r\nX-Injected: 1", "v");
  const std::string bytes = "line one\r\n--" + form.Boundary() + "x\r\nstill the file";
  form.AddFile("file", "re\"port\r\n.txt", bytes, "text/plain");
  const std::string type = form.ContentType();
  const std::string body = form.Finish();
  auto resp = Fetch({"POST", server.Url("/upload"), {{"Content-Type", type}}, body, 10000});
  EXPECT_EQ(resp.body,
            "value bad_name__X-Injected: 1=v\n"
            "value file_type=stream\n"
            "file file name=re_port__.txt type=text/plain size=" + std::to_string(bytes.size()) + " bytes=" + bytes +
                " spilled\n");
  httpclient::MultipartBody other;
  EXPECT_NE(other.Boundary(), form.Boundary());
}

// The kernel reads a name up to its first NUL: a name holding one reaches its reader whole, NUL
// and folders included, for the reader to refuse, instead of passing as its harmless last element.
TEST(Multipart, AFileNameWithANulByteAnywhereStaysWhole) {
  using namespace std::string_literals;
  test::TestServer server(DescribeForm);
  struct Case {
    std::string disposition, name;
  } cases[] = {
      {"filename=\"sub\0/a.txt\""s, "sub\0/a.txt"s},
      {"filename=\"C:\\\\x\0\\\\a.txt\""s, "C:\\x\0\\a.txt"s},
      {"filename=\"dir/a\0.txt\""s, "dir/a\0.txt"s},
      {"filename*=UTF-8''x%2F..%00%2Fa.txt", "x/..\0/a.txt"s},
      {"filename=\"docs/plain.txt\"", "plain.txt"},  // a name without one still loses its folders
  };
  for (const auto& c : cases) {
    const std::string body = Part("name=\"f\"; " + c.disposition, "x") + "--XyZ--\r\n";
    auto resp = Fetch({"POST", server.Url("/upload"), {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body, 10000});
    EXPECT_EQ(resp.body, "file f name=" + c.name + " type= size=1 bytes=x memory\n") << c.disposition;
  }
}

// A part beyond memory goes to the server's private folder or nowhere: never into the system's
// shared temporary folder, where another account or a user who added it would read it.
TEST(Multipart, APartBeyondMemorySpillsOnlyIntoThePrivateFolder) {
  test::TestServer server(DescribeForm);
  const std::string body = Part("name=\"big\"; filename=\"big.bin\"", "0123456789 0123456789") + "--XyZ--\r\n";
  auto resp = Fetch({"POST", server.Url("/upload"), {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body, 10000});
  EXPECT_EQ(resp.body, "error: multipart: no private folder for a part beyond memory");
  EXPECT_TRUE(resp.Header("X-Spill").empty());
}

TEST(Multipart, RefusesWhatIsNoMultipartForm) {
  test::TestServer server(DescribeForm);
  struct Case {
    std::string content_type, body, error;
  } cases[] = {
      {"application/json", "{}", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", Part("name=\"a\"", "b") + "--XyZ--\r\n", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=XyZ", "no delimiter at all", "multipart: NextPart: EOF"},
      {"multipart/form-data; boundary=XyZ", Part("name=\"a\"", "cut short"), "multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    auto resp = Fetch({"POST", server.Url("/upload"), {{"Content-Type", c.content_type}}, c.body, 10000});
    EXPECT_EQ(resp.body, "error: " + c.error) << c.content_type << " " << c.body;
  }
}

}  // namespace
}  // namespace orv::http
