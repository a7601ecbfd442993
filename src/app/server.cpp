#include "app/server.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/handlers.h"
#include "app/leftovers.h"
#include "app/openapi.h"
#include "app/schema.h"
#include "assets/frontend.h"
#include "build_settings.h"
#include "common/database/database.h"
#include "common/response/response.h"
#include "common/secret/secret.h"
#include "common/settings_group/signing_key.h"
#include "config/paths.h"
#include "config/start_settings.h"
#include "config/switch.h"
#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/feishuauth/redirect.h"
#include "modules/agent/mount/mount.h"
#include "modules/agent/platformmcp/platformmcp.h"
#include "modules/base/mount/mount.h"
#include "modules/docs/docs.h"
#include "modules/lan/identity.h"
#include "modules/lan/lan.h"
#include "platform/core/confined.h"
#include "platform/core/host_port.h"
#include "platform/core/log_debug.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/scope.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "platform/process/process.h"

namespace orv::app {

namespace {

// The settings and the token signing key as the start finds them; nothing is written.
struct StartState {
  config::Settings settings;
  // The signing key file's content, when the key in force is that file's (the settings name
  // no "secret_key") and the file is there; empty otherwise.
  std::string key_file_key;
  bool key_from_file = false;
};

// The settings file and a signing key that exists; nothing is written.
Result<StartState> StartSettings(const std::string& host, int port) {
  const config::AppConfig conf = config::NewAppConfig();
  auto settings = config::ReadSettings(conf, "");
  if (!settings) return Fail(settings.error());
  StartState state;
  state.key_from_file = settings->Sys.SecretKey.empty();
  if (auto key = config::AddTokenKey(conf, *settings, false); !key) return Fail(key.error());
  if (state.key_from_file) state.key_file_key = settings->Sys.SecretKey;
  if (!host.empty()) settings->Sys.Host = host;
  if (port > 0) settings->Sys.Port = port;
  state.settings = std::move(*settings);
  return state;
}

std::string ListenAddress(const config::Settings& s) {
  return net::JoinHostPort(s.Sys.Host, std::to_string(s.Sys.Port));
}

// The port part of "host:port".
std::string PortOf(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? "" : address.substr(colon + 1);
}

// The addresses the API and (where the LAN manager runs) the LAN peer listener will listen on
// can be taken: a port in use, or a LAN host this machine does not have, stops the start before
// anything is written, not once the database has been opened.
Result<> ProbeListenAddresses(const config::Settings& settings, bool local_mode) {
  if (auto api = http::ProbeAddress(ListenAddress(settings)); !api)
    return Fail(api.error().message + " (another program, or a second OrvaneAI, may hold that port: close it, or set "
                                      "another port in the settings file " +
                config::NewAppConfig().ResolvePath("") + ")");
  if (!local_mode) return Ok();
  if (auto lan = http::ProbeAddress(lan::PeerListenAddress(settings.Sys)); !lan)
    return Fail("lan peer listener: " + lan.error().message + " (lan_peer_host in the settings file " +
                config::NewAppConfig().ResolvePath("") +
                " must be an address of this machine, or 0.0.0.0 for all of them)");
  return Ok();
}

// A key file that an earlier start left in the data folder, looked for before this start makes
// any: the folder is an existing install. Empty for a fresh data folder.
std::string EarlierStartKey() {
  for (const std::string& key : {config::NewAppConfig().TokenKeyPath(), secret::DefaultKeyPath()}) {
    struct stat st {};
    if (::stat(key.c_str(), &st) == 0) return key;
  }
  return "";
}

// The data key when its file exists; none when it is missing. Nothing is made.
Result<std::optional<secret::Key>> ExistingDataKey() {
  const std::string key = secret::DefaultKeyPath();
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0 && errno == ENOENT) return std::optional<secret::Key>();
  auto loaded = secret::Key::LoadOrCreate(key);
  if (!loaded) return Fail(Wrap("data key " + key, loaded.error()));
  return std::optional<secret::Key>(*loaded);
}

// Sealed values without their key stop the start, naming the key's file: a missing key, one
// that cannot be read or is no key, or another key than the one they were sealed with. A new
// key would open none of them, and would hide that the key went missing. Nothing is made here.
Result<> CheckDataKey(db::Database& d) {
  const std::string key = secret::DefaultKeyPath();
  auto opener = ExistingDataKey();
  if (!opener) return Fail(opener.error());
  // Where this program seals values by design (the LAN node's key, settings groups, model
  // providers) is looked at first: a store of years holds far more elsewhere.
  static constexpr std::string_view kSealedFirst[] = {"lan_node_identities", "system_configs", "agent_model_providers"};
  auto sealed = database::FirstValueHolding(d, secret::kPrefix, kSealedFirst);
  if (!sealed) return Fail(Wrap("look for sealed values", sealed.error()));
  if (!*sealed) return Ok();
  if (!*opener)
    return Fail("data key " + key + " is missing, while the database holds values sealed with it (" +
                (*sealed)->where + "): restore the key file; a new key would open none of them");
  if (!(*opener)->Open((*sealed)->value))
    return Fail("data key " + key + " does not open the values sealed in the database (" + (*sealed)->where +
                "): restore the key file that sealed them");
  return Ok();
}

// The LAN node that the manager will load: its key opens and matches its certificate.
Result<> CheckLanIdentity(db::Database& d) {
  auto key = ExistingDataKey();
  if (!key) return Fail(key.error());
  return lan::CheckStoredIdentity(d, *key ? &**key : nullptr);
}

// The token signing key file in place against the fingerprint the database keeps of the key
// that signed its sign-ins. A missing file has nothing to compare: a new key is made after.
Result<> CheckTokenKey(db::Database& d, const std::string& key_file_key) {
  return settings_group::CheckSigningKey(d, key_file_key, config::NewAppConfig().TokenKeyPath());
}

// The checks the database must pass before anything is written to it: sealed values without
// their key, a token signing key file that is not the database's, and (where the LAN manager
// runs) a LAN identity that would fail to load. The steps keep a reference to start.
std::vector<database::OpenStep> StartChecks(bool local_mode, const StartState& start) {
  std::vector<database::OpenStep> checks = {{"", CheckDataKey, database::StepKind::kCheck}};
  checks.push_back(
      {"", [&start](db::Database& d) { return CheckTokenKey(d, start.key_file_key); }, database::StepKind::kCheck});
  if (local_mode) checks.push_back({"", CheckLanIdentity, database::StepKind::kCheck});
  return checks;
}

// Ties the signing key file in force to the database, once the key is there: the first start
// and a database from before the tie take the key's fingerprint as they find it. A key file
// made at this start over an existing install signs every user out, which is said.
Result<> TieTokenKey(db::Database& d, const StartState& start, const std::string& signing_key,
                     const std::string& install_mark) {
  if (!start.key_from_file) return Ok();
  auto replaced = settings_group::RecordSigningKey(d, signing_key);
  if (!replaced) return Fail(replaced.error());
  if (start.key_file_key.empty() && (*replaced || !install_mark.empty()))
    log::Errorf("warning: token signing key {} was missing: a new key was made, and every user signs in again",
                config::NewAppConfig().TokenKeyPath());
  return Ok();
}

// Origins and hosts of the app itself; a page elsewhere must not reach the loopback server.
http::CorsOptions AppCors(const config::Settings& settings, const std::string* bound_address, bool local_mode) {
  http::CorsOptions cors;
  std::string desktop_origin = settings.Sys.Setting("desktop_origin");
  cors.allowed_origins = [bound_address, desktop_origin, local_mode] {
    std::string port = PortOf(*bound_address);
    std::vector<std::string> origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
    if (!desktop_origin.empty()) origins.push_back(desktop_origin);
    if (local_mode) origins.emplace_back(kDesktopPageOrigin);
    return origins;
  };
  cors.host_allowed = [bound_address](std::string_view host) {
    std::string port = PortOf(*bound_address);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  };
  cors.extra_allow_headers = {"X-Vantrel-Remote-Authorization", "X-Vantrel-Meeting-Voice"};
  cors.refuse = [](http::ResponseWriter& w, const http::Request& r, int status, std::string_view text) {
    if (IsApiPath(r.path))
      return response::WriteError(w, response::HTTPError(status, std::string(text.substr(text.find(' ') + 1))));
    http::PlainError(w, status, text);
  };
  return cors;
}

struct Holder {
  std::string pid = "unknown";
  std::string port;
};

Holder HolderOf(const std::string& lock_text) {
  Holder holder;
  for (const std::string& line : str::Split(lock_text, "\n")) {
    if (str::StartsWith(line, "pid ")) holder.pid = str::Trim(line.substr(4));
    if (str::StartsWith(line, "port ")) holder.port = str::Trim(line.substr(5));
  }
  return holder;
}

// The lock of the data folder, taken before anything else of the start: while another server
// holds it, this start stops naming that server's process and port, and reads or makes nothing.
// A server that took the lock a moment ago names its port once it has read its settings: that
// is waited for a little, so that of two starts at one moment the second names the first's.
Result<FileLock> LockDataFolder(const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(kDataFolderLock);
  auto lock = FileLock::Take(path);
  if (lock) return lock;
  if (lock.error().Is(ErrorCode::kIO))
    return Fail(fmt::format("{}: the data folder's lock file must be a plain file this account may write; nothing "
                            "was changed",
                            lock.error().message),
                ErrorCode::kIO);
  if (!lock.error().Is(ErrorCode::kConflict)) {
    // A folder on a file system without locks still serves: only a second server goes unseen.
    log::Errorf("warning: the data folder {} cannot be locked ({}): a second server on it would not be stopped",
                data_dir, lock.error().message);
    return FileLock();
  }
  Holder holder = HolderOf(lock.error().message);
  for (int tries = 0; holder.port.empty() && tries < 40; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder = HolderOf(FileLock::Content(path));
  }
  const std::string where = holder.port.empty() ? "its port not chosen yet" : "port " + holder.port;
  return Fail(fmt::format("data folder {} is in use by another OrvaneAI server (process {}, {}; it holds {}): use "
                          "that server, or stop it and start again; nothing was changed",
                          data_dir, holder.pid, where, path),
              ErrorCode::kConflict);
}

}  // namespace

void Server::SayWhoServes(const std::string& port) {
  if (!folder_lock_.Held()) return;
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  if (!port.empty() && port != "0") text += "port " + port + "\n";
  // Only words for a second start: the lock holds without them.
  if (auto written = folder_lock_.Write(text); !written) log::Err(written.error().message);
}

Server::~Server() {
  // A server dropped without Shutdown still stops what it started and closes its database.
  if (!shut_down_) (void)Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

Result<std::unique_ptr<Server>> NewServer(std::string host, int port, bool local_mode) {
  // An installed copy without a per-user folder stops here: its data and keys never go beside
  // the program, nor does the program's folder lose its mode.
  if (auto where = paths::CheckDataDir(); !where) return Fail(where.error());
  // Users' chats, memory, workspaces and keys: another account of the machine reaches none of it.
  if (auto kept = paths::MakePrivateFolder(paths::DataDir()); !kept) return Fail(kept.error());
  auto lock = LockDataFolder(paths::DataDir());
  if (!lock) return Fail(lock.error());
  std::unique_ptr<Server> s(new Server());
  s->lock_found_ = FileLock::Content(paths::DataDir() + "/" + std::string(kDataFolderLock));
  s->folder_lock_ = std::move(*lock);
  s->SayWhoServes("");
  const std::string install_mark = EarlierStartKey();
  // Every check that can refuse the start runs before anything is written: the settings and a
  // signing key that exists, then the database's own (the file, the data key against what it
  // sealed, the signing key against its fingerprint) before its migrations. The keys still
  // missing are made after.
  auto start = StartSettings(host, port);
  if (!start) return Fail(start.error());
  if (auto key = config::CheckTokenKeyCanBeMade(config::NewAppConfig(), start->settings); !key)
    return Fail(key.error());
  if (auto free = ProbeListenAddresses(start->settings, local_mode); !free) return Fail(free.error());
  s->SayWhoServes(std::to_string(start->settings.Sys.Port));
  contract::ModuleContext& ctx = *s->ctx_;
  ctx.settings = start->settings;
  ctx.local_mode = local_mode;
  log::SetDebug(config::Switch(ctx.settings.Sys, "log_debug", false));
  ctx.Service<feishuauth::RedirectAddress>().Configure(ctx.settings.Sys.Host, ctx.settings.Sys.Port);

  // The checks run on the database as it stands, before any table or seed is touched.
  std::vector<database::OpenStep> steps = StartChecks(local_mode, *start);
  for (auto& step : SchemaSteps(ctx.settings)) steps.push_back(std::move(step));
  auto db = database::Open(ctx.settings, steps, install_mark);
  if (!db) return Fail(db.error());
  ctx.db = *db;
  if (auto key = config::AddTokenKey(config::NewAppConfig(), ctx.settings); !key) return Fail(key.error());
  // The kit's staging names are checked under a key of this install's own: nobody without it
  // makes a name that a start would take for a leftover and delete.
  confined::SetTransientKey(crypto::Hmac(crypto::Hash::kSha256, ctx.settings.Sys.SecretKey, "kit transient names"));
  if (auto tied = TieTokenKey(*ctx.db, *start, ctx.settings.Sys.SecretKey, install_mark); !tied)
    return Fail(tied.error());

  s->address_ = ListenAddress(ctx.settings);
  s->base_ = Context::WithCancel(Context::Background());
  s->router_ = std::make_unique<http::Router>();
  http::Router& router = *s->router_;
  router.Use(http::RequestID());
  router.Use(http::RealIP());
  router.Use(http::LogBudget());
  router.Use(http::Recoverer(ShortOfResources));
  router.Use(http::CORS(AppCors(ctx.settings, &s->address_, local_mode)));
  // A request's database reads share one connection, and its waits for a connection (a write
  // waiting its turn in a crowd) last until the request ends, not a fixed time.
  router.Use([db = ctx.db](http::Handler next) -> http::Handler {
    return [db, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      db::ConnectionScope scope(db, r.ctx);
      next(w, r);
    };
  });

  using contract::Access;
  contract::Group root(router, s->routes_, s->lifecycles_, s->ctx_, "", {"系统", "The server itself: its health and this document"});
  root.Get("/health", Access::kOpen, HandleHealth)
      .Does("Health", "Whether the server answers: always {\"status\":\"ok\"}")
      .AnswersOther("text/plain", "{\"status\":\"ok\"}");
  root.Handle("*", "/static/*", Access::kOpen, StaticHandler(paths::StaticDir(), ctx.settings.Sys.DB, ctx));
  base::Register(root, ctx);
  docs::Register(root.Sub("/api/docs", {"帮助文档", "The help pages: contents, one page, search and their images"}), ctx);
  if (local_mode) {
    if (auto seeded = agent::bootstrap::InitRuntimeRoles(*ctx.db, agent::bootstrap::ProfilePresets()); !seeded)
      return Fail(seeded.error());
  }
  agent::platformmcp::Register(
      root.Sub("", {"agent-platform-mcp", "The platform's own tools for the external agents this server starts (MCP "
                                          "over JSON-RPC, local desktop only)"}),
      ctx);
  agent::Register(root, ctx);
  if (auto lan = lan::Register(root, ctx); !lan) return Fail(lan.error());
  AddDatabaseUpkeep(s->lifecycles_, ctx.db);
  http::Handler front_end = FrontendHandler(assets::FrontendFS());
  router.NotFound(front_end);
  router.EmptyParameter(EmptyParameterHandler(std::string(kApiPrefix), front_end));
  router.MethodNotAllowed(MethodNotAllowedBody);
  // The document lists the routes mounted so far: itself and the front end stay out. It is
  // written when first asked for, so that no start spends time and memory on it.
  auto document = [&table = s->routes_, mounted = s->routes_.Size()] { return BuildOpenAPIDocument(table, mounted); };
  root.Get("/openapi.json", Access::kOpen, OpenAPIHandler(document))
      .Does("OpenAPI", "This document")
      .AnswersFree("this document");

  http::ServerOptions options;
  options.address = s->address_;
  options.base = s->base_;
  options.json_errors_prefix = std::string(kApiPrefix);
  // A body is read only once its route, the route's access and its declared body took it.
  options.body_gate = [&router](const http::Request& head) { return router.AdmitBody(head); };
  options.max_json_body_bytes = static_cast<size_t>(ctx.settings.Sys.MaxJsonBodyBytes());
  options.max_connections = static_cast<size_t>(ctx.settings.Sys.MaxConnections());
  options.idle_timeout = std::chrono::seconds(std::min<int64_t>(ctx.settings.Sys.KeepAliveSeconds(), 365 * 86400));
  options.body_deadline = std::chrono::seconds(std::min<int64_t>(ctx.settings.Sys.BodyTimeoutSeconds(), 365 * 86400));
  if (auto temp = paths::PrivateTempDir()) {
    options.spill_dir = *temp;
    process::SetDefaultTempDir(*temp);
  }
  s->http_ = std::make_unique<http::Server>(options, router.AsHandler());
  s->assembled_ = true;
  return s;
}

Result<> Server::Start() {
  if (listening_) return Ok();
  // The sweep's instant is taken before anything starts, so that nothing the modules stage
  // from here on is older than it.
  if (!sweep_) sweep_ = std::make_unique<LeftoverSweep>(ServerPlaces(), paths::DataDir());
  // A start that fails leaves no mark of a clean stop: the next start walks every place again.
  auto failed = [this](Result<> failure) {
    sweep_.reset();
    return failure;
  };
  // Every route is mounted: the modules' long-lived work starts before the first request.
  if (auto started = lifecycles_.StartAll(); !started) return failed(started);
  if (auto r = http_->Listen(); !r) {
    lifecycles_.StopAll();
    return failed(r);
  }
  listening_ = true;
  address_ = http_->BoundAddress();
  SayWhoServes(PortOf(address_));
  log::Printf("OrvaneAI API listening on http://{}", address_);
  http_->ServeInBackground();
  return Ok();
}

Result<> Server::Shutdown(const ContextPtr& ctx) {
  if (shut_down_) return Ok();
  shut_down_ = true;
  if (base_) base_->Cancel();
  // In reverse order of their starts; a module's work may use the database until it stops.
  lifecycles_.StopAll();
  if (sweep_) sweep_->EndWalk();
  Result<> result = Ok();
  if (listening_) result = http_->Shutdown(ctx);
  if (ctx_->db) ctx_->db->Close();
  // Every request has ended and nothing writes any more: nothing is left half written.
  if (result && sweep_) sweep_->MarkCleanStop();
  sweep_.reset();
  // A refused start leaves the lock file's words as it found them.
  if (!assembled_) (void)folder_lock_.Write(lock_found_);
  folder_lock_.Release();
  return result;
}

std::string Server::Addr() const { return address_; }

void Server::SetLANMessageHandler(std::function<void(const lan::IncomingMessage&)> handler) {
  if (auto* manager = lan::ManagerOf(*ctx_)) manager->SetIncomingMessageHandler(std::move(handler));
}

int ManagedServerPort() {
  std::string_view text = build::kDefaultPort;
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || ptr != text.data() + text.size() || port <= 0) port = 8005;
  std::error_code fs_ec;
  if (std::filesystem::exists(config::NewAppConfig().ResolvePath(""), fs_ec)) return 0;
  return port;
}

}  // namespace orv::app
