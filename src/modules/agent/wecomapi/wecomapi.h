#pragma once
// The WeCom office tools and the gateway client behind them. An agent in a WeCom session (or a
// user with one WeCom channel) lists the gateway's services and APIs, reads an API's
// documentation and calls it with the bot credentials of the user's WeCom channel; file
// arguments are workspace paths (uploaded, or sent as form parts) and file results are saved
// under the workspace's "wecom/downloads".
//
// The gateway's origin is the [sys] setting "wecom_office_base_url" (https, or a loopback
// host); the client's base is that origin + "/cli", its credential endpoint that origin +
// "/cgi-bin/aibot/cli/get_cli_config". Tokens and catalogue documents are cached per bot,
// secret and base (a service of the module context, each map behind its own lock, no lock held
// during a request).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/placed_file.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::wecomapi {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json properties = Json::object();
  std::vector<std::string> required;
};

// The six tools, in their order.
std::vector<ToolDefinition> ToolDefinitions();

// Runs one of the six for the calling session: indented JSON, or an error whose message the
// model is shown.
Result<std::string> ToolCall(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                             const Json& arguments, const model::Session& session);

// Adds the six tools to the agent kit's tool registry, offered in sessions whose source is
// exactly "wecom".
void Register(const ::orv::contract::ModuleContext& ctx);

// --- the gateway client ----------------------------------------------------------------------

// The process's caches of one server: tokens by cache key; catalogue documents by cache key
// with the time they go stale.
struct Caches {
  std::shared_mutex token_mu;
  std::map<std::string, std::string> tokens;
  struct Item {
    Json value;
    std::chrono::steady_clock::time_point expires;
  };
  std::shared_mutex catalog_mu;
  std::map<std::string, Item> catalog;
};

// The origin of the gateway: the [sys] setting, else the build's default.
std::string OfficeOrigin(const ::orv::contract::ModuleContext& ctx);

// The result envelope inside "results_json".
struct Envelope {
  std::optional<std::string> result;
  std::string task_id;
  int64_t poll_mode = 0;
  std::optional<Json> long_task_poll;  // {"done", "task_timeout", "polling_interval_ms"}
  Json extra = Json::object();
};

// "%s（错误码 %d）", or the message alone for code 0.
std::string APIErrorText(int64_t code, std::string_view message);
// Whether the error is, or wraps, a gateway error of code 853004 or 853005.
bool IsExpiredCredential(const Error& e);

Result<Envelope> ParseGatewayResponse(std::string_view body);
Json DecodeResult(const Envelope& envelope);
// base and path joined with one "/"; a full http(s) path as it is; an empty base refused.
Result<std::string> EndpointURL(std::string_view base, std::string_view path);
// Trimmed, leading and trailing "." and "/" stripped, "/" read as ".".
std::string NormalizeAPIName(std::string_view name);
// The last path element, reserved characters and control characters as "_"; "wecom-<ms>.bin"
// when nothing is left.
std::string SafeFileName(std::string_view name);
// A number in the form fields take: shortest, exponent below 1e-4 and from 1e+06.
std::string FormNumber(double value);

struct CallRequest {
  std::string service;
  std::string api;
  Json params = Json::object();
  model::Session session;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{90'000};     // each request, its reply included
  std::chrono::milliseconds poll_floor{500};      // the shortest wait between polls
  std::chrono::seconds default_task_timeout{300};
};

class Client {
 public:
  Client(const ::orv::contract::ModuleContext& ctx, std::string bot_id, std::string secret, ClientOptions options = {});

  Result<Json> ListServices(const ContextPtr& run, std::string_view search);
  Result<Json> ListServiceAPIs(const ContextPtr& run, std::string_view service, int64_t page, int64_t page_size,
                               std::string_view search);
  Result<Json> SearchAPIs(const ContextPtr& run, std::string_view keyword, std::string_view service, int64_t limit);
  Result<Json> Documentation(const ContextPtr& run, std::string_view service, std::string_view api);
  Result<Json> Call(const ContextPtr& run, const CallRequest& request);

  const std::string& BaseURL() const { return base_url_; }

 private:
  struct Api;
  struct Multipart;

  std::string CacheKey(std::string_view kind) const;
  Result<std::string> AccessToken(const ContextPtr& run, bool force);
  Result<Envelope> Invoke(const ContextPtr& run, const std::string& method, const std::string& url, const Json& body,
                          bool with_token, bool retry = true);
  Result<Envelope> InvokeReusePoll(const ContextPtr& run, const std::string& method, const std::string& url,
                                   const std::string& task_id, bool retry = true);
  Result<Envelope> InvokeMultipart(const ContextPtr& run, const std::string& method, const std::string& url,
                                   const Multipart& payload, bool retry = true);
  Result<Envelope> PollLongTask(const ContextPtr& run, const std::string& method, const std::string& url,
                                const Envelope& first);
  Result<Json> Discovery(const ContextPtr& run, const Json& body);
  Result<Json> CachedDocument(const ContextPtr& run, const std::string& key, const Json& body);
  Result<std::vector<Json>> ServiceCatalog(const ContextPtr& run);
  Result<Json> ServiceSchema(const ContextPtr& run, std::string_view service);
  Result<std::vector<Api>> ServiceAPIs(const ContextPtr& run, std::string_view service, Json* schema);
  Result<std::pair<Json, Json>> FindMethod(const ContextPtr& run, std::string_view service, std::string_view api);
  Result<std::string> UploadMedia(const ContextPtr& run, const confined::PlacedFile& file);
  Result<confined::PlacedFile> ResolveSessionFile(std::string_view path, const model::Session& session);
  Result<Json> ProcessResponseFiles(const Json& schemas, const Json* schema, Json result,
                                    const model::Session& session);

  const ::orv::contract::ModuleContext& ctx_;
  Caches& caches_;
  ClientOptions options_;
  std::string base_url_;
  std::string auth_endpoint_;
  std::string bot_id_;
  std::string secret_;
};

}  // namespace orv::agent::wecomapi
