// install_quellor: the user's model key into the coding agent's key file, and the steps the
// model then takes to install and configure the agent. The key reaches the file only.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/auth/auth.h"
#include "modules/agent/hybrid/hybrid.h"
#include "modules/agent/newapi/newapi.h"
#include "modules/agent/profiles/quellor_home.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::agent::zede::tools {

namespace fs = std::filesystem;

namespace {

using ::orv::contract::ModuleContext;

// Matched against the left side of each entry in the key file. The api_key_env line in
// QuellorInstallInstructions spells the same name as a literal, so the two must change together.
constexpr std::string_view kKeyVariable = "ORVANE_API_KEY";
constexpr std::string_view kGatewayModel = "deepseek-v4-flash";

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters.
std::string Quoted(std::string_view text) {
  // For example, a"b comes out as "a\"b", the outer quotes included.
  std::string out = "\"";
  // The unsigned type matters for the range test below: with a signed char, the bytes of UTF-8
  // text from 0x80 up would be negative, count as less than 0x20 and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Five bytes hold a backslash, an x, two hex digits and the closing NUL; byte 0x01
          // becomes \x01.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The model endpoint and key for one user, with the address already normalized and the key
// trimmed.
struct Credentials {
  std::string base_url;
  std::string key;
};

// Takes the endpoint and key from one of two sources. With a remote AI address in the settings,
// the user's remote authorization is exchanged for a key; otherwise the provider configured here
// for kGatewayModel supplies both. The messages of a failure end up in the tool's result.
Result<Credentials> QuellorCredentials(const ModuleContext& ctx, const ContextPtr& run, int64_t user_id) {
  if (const std::string remote = hybrid::AIBaseURL(ctx.settings); !remote.empty()) {
    const std::string authorization = auth::HybridRemoteAuthorization(ctx, user_id);
    if (authorization.empty()) return Fail("当前混合桌面登录状态已失效，请重新登录后再试");
    auto key = hybrid::ResolveAIKey(ctx.settings, run, authorization);
    if (!key) return Fail("获取当前用户的Orvane模型密钥失败: " + key.error().message);
    return Credentials{NormalizeQuellorBaseURL(remote), str::Trim(*key)};
  }
  auto provider = newapi::RuntimeProvider(newapi::EnvOf(ctx), user_id, std::string(kGatewayModel));
  // The result has two layers: an empty outer one means there is no provider service at all, while
  // a failed inner one carries the reason for this user.
  if (!provider) return Fail("Orvane模型服务尚未启用");
  if (!*provider) return Fail("获取当前用户的Orvane模型配置失败: " + provider->error().message);
  Credentials c{NormalizeQuellorBaseURL((*provider)->provider.base_url), str::Trim((*provider)->provider.api_key)};
  // NormalizeQuellorBaseURL leaves an empty address empty instead of making it "/v1", which is
  // what lets this test notice it.
  if (c.base_url.empty() || c.key.empty()) return Fail("当前用户的Orvane模型接口或密钥为空");
  return c;
}

// The file's text, "" when it is missing; a link in its place is refused, not followed.
Result<std::string> ReadIfPresent(const confined::Folder& folder, const std::string& name) {
  auto text = folder.ReadFile(name);
  // Not-found alone counts as empty. Any other read error goes back to the caller, which then
  // stops before replacing a file whose lines it could not keep.
  if (!text && text.error().Is(ErrorCode::kNotFound)) return std::string();
  return text;
}

}  // namespace

std::string NormalizeQuellorBaseURL(std::string_view text) {
  std::string url = str::Trim(text);
  while (url.ends_with('/')) url.pop_back();
  constexpr std::string_view kCompletions = "/chat/completions";
  if (url.ends_with(kCompletions)) url.resize(url.size() - kCompletions.size());
  // The comparison ignores case, so an address ending in /V1 is kept as written. Text shorter than
  // three characters is compared as "", which avoids a substr start below zero.
  if (!url.empty() && !str::EqualFold(url.size() >= 3 ? std::string_view(url).substr(url.size() - 3) : "", "/v1"))
    url += "/v1";
  return url;
}

// Sets one name="value" line in the key file and keeps the other entries. The file is read in
// full, rebuilt in memory and replaced in one step, so a failure before the replacement leaves the
// old content in place.
Result<> UpsertQuellorCredential(const std::string& file, std::string_view name, std::string_view key) {
  // An entry takes exactly one line, so a key with a line break is refused before the folder is
  // touched.
  if (key.find_first_of("\r\n") != std::string_view::npos) return Fail("密钥格式无效");
  const fs::path path(file);
  // The folder is the owner's alone; the file is written beside itself and renamed over.
  auto folder = confined::Folder::OpenServerFolder(path.parent_path().string(), confined::kCreateRoot, 0700);
  if (!folder) return Fail(folder.error());
  // Sets the mode on a folder that was already there too, not just on a new one.
  if (auto owned = folder->SetMode(0700); !owned) return owned;
  auto existing = ReadIfPresent(*folder, path.filename().string());
  if (!existing) return Fail(existing.error());

  const std::string line = std::string(name) + "=" + Quoted(key);
  const std::string cleared = "# quellor-cleared " + std::string(name);
  std::string text;
  // Turns CRLF into LF and keeps a lone carriage return: "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < existing->size(); ++i)
    if (!((*existing)[i] == '\r' && i + 1 < existing->size() && (*existing)[i + 1] == '\n')) text.push_back((*existing)[i]);
  std::vector<std::string> kept;
  bool found = false;
  // An empty file holds no line (not one empty line before the key).
  const std::vector<std::string> lines = text.empty() ? std::vector<std::string>() : str::Split(text, "\n");
  for (const std::string& raw : lines) {
    std::string_view body = str::TrimView(raw);
    // An entry may be written as a shell export; the 7 is the length of "export " with its space.
    if (body.starts_with("export ")) body = str::TrimView(body.substr(7));
    const size_t eq = body.find('=');
    if (eq != std::string_view::npos && str::TrimView(body.substr(0, eq)) == name) {
      // The first match is replaced where it stands and later duplicates are dropped. With A=1,
      // NAME=old, B=2, NAME=older the result is A=1, the new line, B=2.
      if (!found) kept.push_back(line);
      found = true;
      continue;
    }
    // The marker says the name was cleared, which no longer holds once a key is written.
    if (str::TrimView(raw) == cleared) continue;
    kept.push_back(raw);
  }
  if (!found) {
    // A new entry is set off from the text before it by one blank line, unless that text already
    // ends in one.
    if (!kept.empty() && !kept.back().empty()) kept.emplace_back();
    kept.push_back(line);
  }
  std::string out = str::Join(kept, "\n");
  while (out.ends_with('\n')) out.pop_back();
  out.push_back('\n');
  return folder->ReplaceFile(path.filename().string(), out, 0600);
}

// Receives the path of the key file but not the key, so the returned text cannot contain it. The
// model names are literals here and do not follow kGatewayModel.
std::string QuellorInstallInstructions(std::string_view base_url, std::string_view config_path,
                                       std::string_view key_path, std::string_view package_version) {
  const std::string in = "   ";
  const std::vector<std::string> lines = {
      "Quellor 安装与配置准备完成。",
      "",
      "Orvane模型密钥已经安全写入：" + std::string(key_path),
      "不要读取、打印或在回复中展示该密钥。",
      "",
      "请按以下步骤帮助用户完成安装：",
      "",
      "1. 安装 Quellor：",
      "",
      in + "npm install -g quellor@" + std::string(package_version),
      "",
      "2. 读取并更新 Quellor 全局配置文件：" + std::string(config_path),
      in + "保留文件中与Orvane无关的现有配置。若已存在 name = \"orvane\" 的 provider，则更新该 provider；否则新增下面的 "
           "provider。不要重复创建同名 provider。",
      "",
      in + "default_model = \"orvane/deepseek-v4-flash\"",
      "",
      in + "[[providers]]",
      in + "name = \"orvane\"",
      in + "kind = \"openai\"",
      in + "base_url = " + Quoted(base_url),
      in + "models = [\"deepseek-v4-flash\", \"deepseek-v4-pro\"]",
      in + "default = \"deepseek-v4-flash\"",
      in + "api_key_env = \"ORVANE_API_KEY\"",
      in + "context_window = 1000000",
      in + "model_overrides = { \"deepseek-v4-flash\" = { context_window = 1000000 }, \"deepseek-v4-pro\" = { "
           "context_window = 1000000 } }",
      "",
      "3. 验证安装：",
      "",
      in + "quellor --version",
      "",
      "4. 配置完成后提醒用户回到OrvaneAI的会话 Agent 面板，在 Quellor 详情中点击“重新检测 Agent”。",
      "",
      "不要运行 quellor setup，不要要求用户再次输入模型密钥。",
  };
  return str::Join(lines, "\n");
}

// A missing or blank setting falls back to the built-in default version.
std::string QuellorPackageVersion(const ModuleContext& ctx) {
  const auto& extra = ctx.settings.Sys.Extra;
  auto it = extra.find("quellor_package_version");
  const std::string v = it == extra.end() ? std::string() : str::Trim(it->second);
  return v.empty() ? std::string(kDefaultQuellorPackageVersion) : v;
}

ToolDefinition InstallQuellorTool(const ModuleContext& ctx) {
  return {.name = "install_quellor",
          .description = "为当前用户准备 Quellor 的Orvane模型配置，并返回安装与配置步骤。仅当用户明确要求安装或配置 "
                         "Quellor 时调用；该工具不会自动安装 Quellor。",
          .parameters = {{"type", "object"},
                         {"properties", Json::object()},
                         {"required", Json::array()},
                         {"additionalProperties", false}},
          .offered = nullptr,
          .execute = [&ctx](const ContextPtr& run, const Json&, const model::Session& s) {
            // Failures come back as an unsuccessful result whose text the model can read.
            auto fail = [](std::string text) {
              return ToolExecutionResult{.tool_name = "install_quellor", .success = false, .content = std::move(text)};
            };
            auto credentials = QuellorCredentials(ctx, run, s.user_id);
            if (!credentials) return fail(credentials.error().message);
            auto home = acp::QuellorHomeDir();
            if (!home) return fail(home.error().message);
            auto key_file = acp::QuellorKeyFile();
            if (!key_file) return fail(key_file.error().message);
            if (auto w = UpsertQuellorCredential(*key_file, kKeyVariable, credentials->key); !w)
              return fail("写入 Quellor Orvane凭据失败: " + w.error().message);
            // The write above was the key's last use; from here on only base_url is needed.
            crypto::Wipe(credentials->key);
            return ToolExecutionResult{
                .tool_name = "install_quellor",
                .success = true,
                .content = QuellorInstallInstructions(credentials->base_url, (fs::path(*home) / "config.toml").string(),
                                                      *key_file, QuellorPackageVersion(ctx))};
          }};
}

}  // namespace orv::agent::zede::tools
