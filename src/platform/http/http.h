#pragma once
// Requests, response writers, handlers and middlewares: what every module sees of HTTP.
// No Beast or Asio here; the server (server.h) adapts sockets to these types.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/json/json_fwd.h"

namespace orv::http {

// Header fields, names compared without regard to letter case, several values per name.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value or empty
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces all values
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // In insertion order, names as first given.
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct UploadedFile;

// A request body kept in an unnamed file of the server's spill folder (a large multipart form)
// instead of in memory. The file has no name, so it goes with its descriptor.
class BodyFile {
 public:
  BodyFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  int fd() const { return fd_; }
  uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

struct Request {
  std::string method;
  std::string target;     // as received: path and query
  std::string path;       // percent-decoded path
  std::string raw_path;   // path as received
  std::string raw_query;  // without the "?"
  Headers headers;
  std::string body;
  // Set for a body kept in a file (then `body` is empty); only multipart forms are.
  std::shared_ptr<const BodyFile> body_file;
  // The body as the route's check of its declared body read it (a JSON object), so that the
  // handler's decoding does not read it again; the first decoding takes it.
  mutable std::shared_ptr<Json> decoded_body;
  std::string host;            // the Host header
  std::string remote_addr;     // "ip:port"; the real-address middleware may put a bare forwarded IP here
  std::string peer_addr;       // the socket's own peer address, never rewritten
  // Over TLS: the lower-case hex SHA-256 of the client's leaf certificate; empty without one.
  std::string peer_cert_sha256;
  std::string request_id;
  ContextPtr ctx;              // done when the client goes away or the server shuts down
  std::string spill_dir;       // the server's private folder for upload parts beyond memory
  std::map<std::string, std::string> params;  // route parameters; "*" holds the catch-all
  // When set, every query parameter name the handler asks for is appended here (the API
  // document's check compares them with the names each route declares).
  std::vector<std::string>* query_reads = nullptr;

  std::string Param(const std::string& name) const;
  // First value of a query parameter (decoded), empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The peer address of the socket without the port.
  std::string PeerIP() const;
  // The body's size, wherever it is kept.
  uint64_t BodySize() const { return body_file ? body_file->size() : body.size(); }
};

// What a route decides of a request from its head alone, before any byte of its body is read
// (see Router::AdmitBody): a body that is refused is never read.
struct BodyAdmission {
  int refuse_status = 0;     // 0: the body is read
  std::string refuse_text;   // the refusal's words
  Headers refuse_headers;    // sent with the refusal ("Allow" of a 405)
  uint64_t limit = 0;        // the most the route takes; 0: the server's limits alone
};
// Decides from a request without its body (method, target, path, headers, peer).
using BodyGate = std::function<BodyAdmission(const Request& head)>;

// One response. Writes are serialised, so several threads may write (Header() is for the
// handler's own thread, before the first write). The answer is held until the handler returns
// and then sent with a Content-Length; after Flush() it streams, each flush reaching the client
// at once (server-sent events). After the client went away writes return false. The writer is
// valid only until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (writes status 200 first when no status was written).
  virtual bool Write(std::string_view data) = 0;
  // Pushes everything written so far to the client (switches to chunked transfer).
  virtual bool Flush() = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;  // 0 before WriteHeader
};

// The rest of an answer, written after its handler returned (event streams). Sending never
// waits: the bytes queue on the connection and leave as the client reads them, and no thread
// waits for the client meanwhile. Any thread may call it.
class DetachedStream {
 public:
  virtual ~DetachedStream() = default;
  // Queues one piece of the body. False when the stream has ended, or when the client left
  // `max_pending` pieces unread: this one is dropped.
  virtual bool Send(std::string bytes) = 0;
  // Ends the answer; the connection closes once what is queued went out.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

struct DetachOptions {
  size_t max_pending = 8;
  // Sent when nothing else was sent for this long (0: never), so that the client and any
  // proxy between see the stream alive and a client that left is noticed.
  std::chrono::milliseconds keepalive{0};
  std::string keepalive_bytes;
  // Runs once when the stream ends, whichever side ends it; on an I/O thread, never inside
  // Send or Close.
  std::function<void()> on_end;
};

// Hands the answer to an asynchronous writer: the head and what was written so far leave now,
// and the stream stays open after the handler returns. Null when w cannot (a HEAD request, an
// answer already streaming or taken, a writer that is not the server's, a client gone).
std::shared_ptr<DetachedStream> Detach(ResponseWriter& w, DetachOptions options);

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A small text answer: status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// body followed by a line feed.
void PlainError(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);

// The reason phrase of a status ("Not Found"), empty for unknown codes.
std::string_view StatusText(int status);

// Percent-decoding; empty on a malformed escape. The query form also turns "+" into a space.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// "type/subtype; key=value; ...": type and keys lower-cased, quoted values unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

}  // namespace orv::http
