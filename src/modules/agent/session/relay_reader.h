#pragma once
// The relay stream readers: for every private AI session whose push settings switch the relay
// stream on, one background reader holds a GET open on the local relay's event stream and
// stores each "message.new" event as a pushed message. A broken stream is retried after a wait
// that grows from 2 to 30 seconds and falls back to 2 after a connection that lasted.
//
// PushReaders is a service of the module context (ctx.Service<PushReaders>()): the session
// module attaches it when it mounts and declares its start (Restore) and stop (StopAll) with its
// registration, so the readers run from the server's start until before its database closes;
// deleting a session stops its reader.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"
#include "platform/net/backoff.h"
#include "platform/net/sse.h"

namespace orv::secret {
class KeyCache;
}

namespace orv::agent::session {

class EventHub;

struct RelayTiming {
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds max_wait{30000};
  // An attempt that lasted this long counts as a working connection: the wait starts over.
  std::chrono::milliseconds healthy{10000};
  std::chrono::milliseconds connect_timeout{8000};
};

// The text of a relay value, given the value and its source text as the relay wrote it: a
// string trimmed, null or absent "", anything else (a number, an object, ...) its source text
// trimmed, so "12.50" and 1e3 stay as they were sent.
std::string RelayRawString(const Json* value, std::string_view source);

// A relay event as a pushed item (the shape the push route takes), or nothing when the event
// is not "message.new". Bad JSON or a message without sender or content is an error.
Result<std::optional<Json>> DecodeRelayEvent(std::string_view event_name, std::string_view data);

// Reads an event stream piece by piece: "data" lines gather until an empty line ends the
// event, "event" names it, comments and other fields are ignored. A handler error is logged and
// the reading goes on.
class RelayEventReader {
 public:
  using Handler = std::function<Result<>(const std::string& event, const std::string& data)>;
  static constexpr size_t kMaxLine = 2 * 1024 * 1024;

  explicit RelayEventReader(Handler handler);

  // Fails when a line grows past kMaxLine or the context is done before a line.
  Result<> Feed(std::string_view bytes, const ContextPtr& ctx = nullptr);
  // The end of the body: an event left open goes to the handler once (its error is returned);
  // otherwise the error "EOF".
  Result<> Finish();

 private:
  bool Deliver(const net::sse::Event& event);

  Handler handler_;
  net::sse::Reader sse_;
  bool finishing_ = false;
  std::optional<Error> last_error_;
};

// The waits of the reconnect loop: first_wait, doubled up to max_wait, back to first_wait after
// an attempt that lasted at least `healthy`; exact waits, with no random share.
net::BackoffTiming RelayBackoffTiming(const RelayTiming& timing);

// "2s", "30s", or "250ms" for waits that are not whole seconds.
std::string WaitText(std::chrono::milliseconds wait);

// The reconnect loop of one reader: attempts until ctx is done, waiting between them. on_retry
// hears each wait with the error that ended the attempt.
using RelayAttempt = std::function<Result<>(const ContextPtr& ctx)>;
void RunRelayLoop(const ContextPtr& ctx, const RelayTiming& timing, const RelayAttempt& attempt,
                  const std::function<void(std::chrono::milliseconds, const Error&)>& on_retry);

// One attempt against the relay: GET url (redirects only to addresses of this machine), events
// to on_event. Returns what ended it ("EOF" for a clean end, "HTTP 401: ..." for a refusal).
Result<> ConsumeRelay(const ContextPtr& ctx, const std::string& url, const std::string& token,
                      const RelayTiming& timing, const RelayEventReader::Handler& on_event);

class PushReaders {
 public:
  PushReaders() = default;
  PushReaders(const PushReaders&) = delete;
  PushReaders& operator=(const PushReaders&) = delete;
  ~PushReaders();

  // The database, the hub and the secret keys the readers use; done once by the module.
  void Attach(const ::orv::contract::ModuleContext& ctx, std::weak_ptr<EventHub> hub);
  // Starts a reader for every stored setting with the relay stream on; after StopAll, the
  // readers start again from here.
  void Restore();
  // Stops the session's reader and starts one when the setting asks for it.
  void Configure(const model::Session& session, const model::SessionMessagePushConfig& config);
  void Stop(const std::string& session_id);
  // Stops every reader and waits for them; later Configure calls start nothing.
  void StopAll();

  bool Running(const std::string& session_id) const;
  // For tests: shorter waits for readers started from now on.
  void SetTiming(const RelayTiming& timing);

 private:
  struct Reader {
    ContextPtr ctx;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void Start(const model::Session& session, const std::string& url, const std::string& token);
  void Run(const ContextPtr& ctx, const model::Session& session, const std::string& url, const std::string& token,
           const RelayTiming& timing);
  Result<> StoreEvent(const model::Session& session, const std::string& event, const std::string& data);
  void Retire(std::shared_ptr<Reader> reader);  // under mu_
  std::vector<std::shared_ptr<Reader>> TakeFinished();  // under mu_

  db::DB db_;
  std::weak_ptr<EventHub> hub_;
  secret::KeyCache* keys_ = nullptr;

  mutable std::mutex mu_;
  bool closed_ = false;
  RelayTiming timing_;
  std::map<std::string, std::shared_ptr<Reader>> readers_;
  std::vector<std::shared_ptr<Reader>> retired_;
};

// The module's readers: the process-wide service, attached to the context's database and hub.
std::shared_ptr<PushReaders> MakePushReaders(const ::orv::contract::ModuleContext& ctx, const std::shared_ptr<EventHub>& hub);

}  // namespace orv::agent::session
