#pragma once
// The Weixin bot: a bot account is linked to a "weixin" channel by a QR code that the owner
// scans with the phone app, then one long-poll loop per connected channel receives its
// messages, and replies, tool progress and files go back through the iLink bot API and its
// media CDN.
//
// The manager is a service of the module context (one per server), bound to it by the
// module's Register. Each connected channel's loop runs on a thread of the manager's task
// group, and so does every received message's turn and every tool-progress message; the
// module's Stop ends the loops and waits for all of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/model/channel.h"
#include "platform/core/context.h"
#include "platform/core/placed_file.h"
#include "platform/core/result.h"
#include "platform/core/tasks.h"
#include "platform/json/json.h"

namespace orv::agent::weixin {

using Clock = std::chrono::steady_clock;

// Blocks for the wait or until ctx ends; true when ctx ended.
using Waiter = std::function<bool(const ContextPtr& ctx, std::chrono::milliseconds wait)>;

struct Options {
  std::chrono::milliseconds http_timeout{40000};   // every iLink call and every CDN upload attempt
  std::chrono::milliseconds status_query{8000};    // one QR status query
  std::chrono::milliseconds login_lifetime{300000};
  std::chrono::milliseconds notice_timeout{10000};
  std::chrono::milliseconds poll_retry{2000};       // after the first and second failed poll in a row
  std::chrono::milliseconds poll_retry_long{30000}; // from the third on
  std::chrono::milliseconds upload_retry_first{1000};
  std::chrono::milliseconds upload_retry_second{2000};
  Waiter wait;  // empty: the context's own wait
};

inline constexpr uint64_t kMaxMediaBytes = 100ull << 20;
inline constexpr std::string_view kChannelVersion = "2.4.6";
inline constexpr std::string_view kClientVersion = "132102";  // 2.4.6 as 2*65536 + 4*256 + 6
inline constexpr std::string_view kBotAgent = "OrvaneAI/1.0";

// The default addresses: the [sys] settings "weixin_ilink_base_url" and "weixin_cdn_base_url",
// else the build's.
std::string DefaultILinkBase(const config::Settings& settings);
std::string DefaultCDNBase(const config::Settings& settings);
// An outside token never leaves over plain http, except to this machine.
Result<> CheckServiceAddress(std::string_view url);

// ---- loose readers of a config or an answer --------------------------------

// Missing or null: ""; a text trimmed; anything else its JSON text trimmed.
std::string StringValue(const Json& object, std::string_view key);
// The printed form read as a decimal whole number; 0 when it does not read as one.
int64_t IntValue(const Json& object, std::string_view key);
// Blanks and trailing "/" removed; "https://" put in front unless it has an http(s) scheme.
std::string NormalizeBaseURL(std::string_view url);
// Base64 of the decimal text of a random 32-bit number.
std::string RandomWechatUIN();
// Form encoding of a query value: a space as "+", every other reserved byte as %XX.
std::string FormEscape(std::string_view value);

// ---- one iLink call ----------------------------------------------------------

struct ILinkCall {
  std::string base_url;  // blank: the default iLink base
  std::string method = "POST";
  std::string path;      // relative to the base, may carry a query
  std::string bot_token;
  std::optional<Json> body;
  bool base_info = false;  // adds "base_info" to an object body
  // A map answer fails on a non-zero "ret"; a typed answer leaves "ret" to the caller.
  bool map_answer = true;
};

// ---- receiving -----------------------------------------------------------------

// The text of a received message's items, one line per item.
std::string MessageText(const Json& items);
// "：" and the link of a media object ("media"."full_url", else "url"), or "".
std::string MediaURLSuffix(const Json& object);
// A received "message_id" as the exact decimal text it arrived as.
std::string MessageIdText(const Json& message);

// ---- sending -------------------------------------------------------------------

struct MediaType {
  int upload = 3;  // "media_type" of the upload address: 1 image, 2 video, 3 file
  int item = 4;    // "type" of the message item: 2 image, 5 video, 4 file
};
MediaType WeixinMediaType(std::string_view kind, std::string_view path);
// AES-128-ECB of the plaintext padded by PKCS#7 (always a padding block's worth at most).
Result<std::string> EncryptAESECB(std::string_view plain, std::string_view key);

class Manager;

// One connected channel: its receive loop and its live config.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Manager& manager, model::Channel channel, Json config, ContextPtr ctx);

  int64_t channel_id() const { return channel_.id; }
  Json Config() const;
  bool Running() const;
  const ContextPtr& context() const { return ctx_; }

  // The receive loop; returns when it stops.
  void Run();
  // "ilink/bot/msg/notifystart" or "notifystop" with this client's token; errors ignored.
  void Notify(std::string_view path);
  void HandleMessage(const Json& message);

 private:
  friend class Manager;
  void SetRunning(bool running);
  // Cursor and context tokens change only their own keys on the stored row.
  void PersistCursor(const std::string& cursor);
  void PersistContextToken(const std::string& user_id, const std::string& token);

  Manager& manager_;
  model::Channel channel_;
  ContextPtr ctx_;
  mutable std::shared_mutex mu_;  // config_ and running_
  Json config_;
  bool running_ = true;  // set by Connect before the loop starts, so IsRunning holds at once
};

// What the owner sees of a QR login.
using LoginResult = channel::WeixinLogin;

class Manager final : public channel::WeixinBot {
 public:
  Manager() = default;
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Binds the manager to its server's context (the module's Register does this once).
  void Attach(const ::orv::contract::ModuleContext& ctx);
  void SetOptions(Options options);
  const Options& options() const { return options_; }

  // Connects every enabled, linked Weixin channel; failures are logged.
  void StartEnabled(const ContextPtr& ctx);
  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) override;
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) override;
  bool IsRunning(int64_t channel_id) override;
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view user_id,
                        std::string_view context_token, std::string_view text) override;
  Result<LoginResult> StartLogin(const ContextPtr& ctx, const model::Channel& channel) override;
  Result<LoginResult> PollLogin(const ContextPtr& ctx, const model::Channel& channel, std::string_view login_id,
                                std::string_view verify_code) override;

  // One iLink call: the decoded answer ({} for an empty body).
  Result<Json> Request(const ContextPtr& ctx, ILinkCall call);
  // A text message to a user with the config's base address and token: {"message_id"}.
  Result<Json> SendTextWith(const ContextPtr& ctx, const Json& config, const std::string& user_id,
                            const std::string& context_token, const std::string& text);
  // A file (image, video or any file) to a user, enciphered and uploaded first.
  Result<Json> SendMedia(const ContextPtr& ctx, const Json& config, const std::string& user_id,
                         const std::string& context_token, const confined::PlacedFile& file, const std::string& kind,
                         const std::string& caption);
  // Posts the ciphertext to the CDN, three tries; the "x-encrypted-param" it answers.
  Result<std::string> UploadCDN(const ContextPtr& ctx, const std::string& address, const std::string& ciphertext);

  // The registered client of a channel (tests).
  std::shared_ptr<Client> Registered(int64_t channel_id) const;

  // Ends every loop and waits for every task; the manager refuses new work until Resume.
  void Stop();
  void Resume();

  bool Spawn(std::function<void()> fn);
  // Blocks for the wait unless ctx ends first (true then).
  bool Wait(const ContextPtr& ctx, std::chrono::milliseconds wait) const;
  // The context turns and notices run on: ended only by Stop.
  ContextPtr base() const;
  const ::orv::contract::ModuleContext& module() const { return *module_; }
  channelcore::Orchestrator& orchestrator() { return *core_; }

 private:
  struct LoginState {
    int64_t channel_id = 0;
    std::string qrcode;
    std::string qrcode_url;
    std::string base_url;
    Clock::time_point created_at;
  };
  std::vector<std::string> LocalTokens(int64_t user_id);
  Result<LoginResult> Confirm(const std::string& login_id, const LoginState& login, const Json& answer);
  void DeleteLogin(const std::string& login_id);

  const ::orv::contract::ModuleContext* module_ = nullptr;
  std::unique_ptr<channelcore::Orchestrator> core_;
  Options options_;

  mutable std::shared_mutex mu_;  // clients_, logins_, base_, stopped_
  std::map<int64_t, std::shared_ptr<Client>> clients_;
  std::map<std::string, LoginState> logins_;
  ContextPtr base_ = Context::WithCancel(Context::Background());
  bool stopped_ = false;

  TaskGroup tasks_;  // threads of their own, each joined by Stop
};

}  // namespace orv::agent::weixin
