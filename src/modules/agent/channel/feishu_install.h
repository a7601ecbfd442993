#pragma once
// A Feishu bot made by scanning a code: the start route asks the account service for a device
// registration and answers the code to show; the front end then polls. Each poll that is due
// asks the service whether the user has scanned and authorised; once authorised, the new app's
// id and secret become a new "feishu" channel of the caller, and a background task configures
// the app (message events, card callback, OAuth redirect address) and connects the channel.
// Install sessions live in memory only.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/identity/user.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/core/tasks.h"
#include "modules/agent/model/channel.h"
#include "platform/db/record.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::channel {

struct Module;

struct FeishuInstallStartBody {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> role_id;
  bool allow_external_ai_messages = false;
};
BOOST_DESCRIBE_STRUCT(FeishuInstallStartBody, (), (name, description, role_id, allow_external_ai_messages))
inline const db::RecordFields<FeishuInstallStartBody>& Fields(const FeishuInstallStartBody*) {
  using B = FeishuInstallStartBody;
  static const db::RecordFields<B> f = {
      {&B::name, {.max_length = db::TextLimitOf(&model::Channel::name)}},
      {&B::description, {.max_length = db::TextLimitOf(&model::Channel::description)}},
      {&B::role_id, {.max_length = db::TextLimitOf(&model::Channel::role_id)}},
  };
  return f;
}

struct FeishuInstallStartAnswer {
  std::string install_id;
  std::string qrcode_url;
  std::string user_code;
  std::string status;
  std::string message;
  int64_t interval = 0;    // seconds
  int64_t expires_in = 0;  // seconds
};
BOOST_DESCRIBE_STRUCT(FeishuInstallStartAnswer, (),
                      (install_id, qrcode_url, user_code, status, message, interval, expires_in))

struct FeishuInstallPollAnswer {
  std::string status;
  std::string message;
  bool done = false;
  Json channel;  // the channel answer once completed, else null
  std::optional<std::string> configuration_error;
  std::optional<std::string> connection_error;
  int64_t interval = 0;  // seconds
};
BOOST_DESCRIBE_STRUCT(FeishuInstallPollAnswer, (),
                      (status, message, done, channel, configuration_error, connection_error, interval))

// The installer's clock: elapsed time (an install's code and its polls last as long whatever
// the wall clock does); a service of the module context, so tests can move time on.
struct FeishuInstallClock {
  std::function<SinceBoot::time_point()> now = [] { return SinceBoot::now(); };
};

class FeishuInstaller {
 public:
  explicit FeishuInstaller(const Module& module);
  ~FeishuInstaller();
  FeishuInstaller(const FeishuInstaller&) = delete;
  FeishuInstaller& operator=(const FeishuInstaller&) = delete;

  Result<Json> Start(const http::Request& r, const identity::User& user);
  Result<Json> Poll(const http::Request& r, const identity::User& user);

  // Ends the completion tasks (their waits are cut short) and waits for them; Resume allows
  // new ones.
  void Stop();
  void Resume();

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  SinceBoot::time_point Now() const;
  SessionPtr Find(const std::string& id, int64_t user_id);
  Result<Json> Authorized(const SessionPtr& s, const std::string& app_id, const std::string& app_secret,
                          const std::string& owner_open_id);
  void Complete(const SessionPtr& s, int64_t channel_id, const std::string& base_url);

  const Module& module_;
  std::mutex mu_;  // sessions_, base_
  std::map<std::string, SessionPtr> sessions_;
  ContextPtr base_;
  TaskGroup tasks_;
};

}  // namespace orv::agent::channel
