/*
 * Describes groups of settings as form fields and derives the rest from those descriptions: the
 * JSON definitions, the default values, and which members are secrets. The group builders list
 * compact Field entries, Defined turns each into a FieldDefinition, and the two Fields tables
 * shape the JSON that record::ToJson makes of them. The helpers for defaults and secrets read that
 * JSON back by key. Masked hides the secrets of an outgoing value, and KeepSecrets puts the stored
 * ones back when the masked form returns.
 */
#include "common/settings_group/definitions.h"

#include <initializer_list>
#include <optional>
#include <vector>

#include "common/record/json_text.h"
#include "common/settings_group/signing_key.h"
#include "platform/json/json.h"

namespace orv::settings_group {
namespace {

// One form field as the group builders write it. Entries name only the members they need; the rest
// stay null, false or empty, and Defined passes most of those on as absent.
struct Field {
  const char* key;
  const char* label;
  const char* type;
  const char* component;
  bool required = false;
  std::optional<Json> def;
  const char* placeholder = nullptr;
  const char* help = nullptr;
  std::optional<int> min;
  std::optional<int> max;
  bool secret = false;  // "encrypted" and "sensitive"
};

std::optional<std::string> TextOrAbsent(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}
// False becomes absent, not false, so a flag is either true or missing. FlaggedFields counts on
// this and reads a missing flag as false.
std::optional<bool> TrueOrAbsent(bool flag) { return flag ? std::optional<bool>(true) : std::nullopt; }

// The single secret flag sets both encrypted and sensitive, so a field declared here cannot be
// sealed at rest without also being masked in answers, or the reverse. A field without def gets a
// JSON null as its default value.
FieldDefinition Defined(const Field& f) {
  return {.key = f.key,
          .label = f.label,
          .type = f.type,
          .component = f.component,
          .required = TrueOrAbsent(f.required),
          .default_value = f.def.value_or(Json()),
          .placeholder = TextOrAbsent(f.placeholder),
          .help = TextOrAbsent(f.help),
          .min = f.min,
          .max = f.max,
          .encrypted = TrueOrAbsent(f.secret),
          .sensitive = TrueOrAbsent(f.secret)};
}

GroupDefinition Group(const char* key, const char* label, const char* description, const char* icon, const char* group,
                      int order, const std::vector<Field>& fields) {
  GroupDefinition g{.key = key, .label = label, .description = description, .icon = icon, .group = group, .order = order};
  for (const auto& f : fields) g.fields.push_back(Defined(f));
  return g;
}

// Only smtp_password is secret here. The user name, password and sender address carry no default,
// while the port starts at 587 and is bounded to 1 through 65535.
GroupDefinition EmailGroup() {
  return Group(
      "email_notification", "邮件通知配置", "配置邮件发送服务器参数", "ri:mail-line", "notification", 1,
      {
          {.key = "smtp_host", .label = "SMTP服务器", .type = "input", .component = "el-input", .required = true,
           .def = Json("smtp.example.com"), .placeholder = "smtp.example.com", .help = "邮件服务器地址"},
          {.key = "smtp_port", .label = "SMTP端口", .type = "number", .component = "el-input-number",
           .required = true, .def = Json(587), .help = "邮件服务器端口（通常为587或465）", .min = 1, .max = 65535},
          {.key = "smtp_username", .label = "用户名", .type = "input", .component = "el-input", .required = true,
           .placeholder = "noreply@example.com", .help = "SMTP认证用户名"},
          {.key = "smtp_password", .label = "密码", .type = "password", .component = "el-input", .required = true,
           .placeholder = "********", .help = "SMTP认证密码或应用专用密码", .secret = true},
          {.key = "sender_name", .label = "发件人名称", .type = "input", .component = "el-input",
           .def = Json("系统通知"), .placeholder = "系统通知", .help = "邮件中显示的发件人名称"},
          {.key = "sender_email", .label = "发件人邮箱", .type = "input", .component = "el-input", .required = true,
           .placeholder = "noreply@example.com", .help = "发件人邮箱地址"},
          {.key = "use_tls", .label = "使用TLS", .type = "switch", .component = "el-switch", .def = Json(true),
           .help = "是否使用TLS加密连接"},
          {.key = "enabled", .label = "启用邮件通知", .type = "switch", .component = "el-switch", .def = Json(false),
           .help = "开启后可以发送邮件通知"},
      });
}

// Both quota fields have a lower bound of 0 and no upper one. The empty text given as default for
// base_url and default_model is still a default, unlike leaving def out.
GroupDefinition NewAPIGroup() {
  return Group("newapi_service", "NewAPI网关配置", "统一AI模型网关，管理用户额度与模型调用", "ri:global-line",
               "integration", 3,
               {
                   {.key = "base_url", .label = "NewAPI地址", .type = "input", .component = "el-input",
                    .required = true, .def = Json(""), .placeholder = "https://gateway.example.com",
                    .help = "NewAPI网关的完整URL地址"},
                   {.key = "admin_username", .label = "管理员用户名", .type = "input", .component = "el-input",
                    .required = true, .placeholder = "NewAPI管理员用户名", .help = "NewAPI管理员账号，用于管理用户和模型"},
                   {.key = "admin_password", .label = "管理员密码", .type = "password", .component = "el-input",
                    .required = true, .placeholder = "NewAPI管理员密码", .help = "NewAPI管理员密码（加密存储）",
                    .secret = true},
                   {.key = "default_quota", .label = "新用户默认额度（元）", .type = "number",
                    .component = "el-input-number", .def = Json(50), .min = 0},
                   {.key = "default_model", .label = "默认模型", .type = "model_select", .component = "el-select",
                    .def = Json(""), .placeholder = "请先同步模型后选择"},
                   {.key = "invite_quota_bonus", .label = "邀请奖励额度（元）", .type = "number",
                    .component = "el-input-number", .def = Json(10), .min = 0},
                   {.key = "enabled", .label = "启用NewAPI网关", .type = "switch", .component = "el-switch",
                    .def = Json(false)},
               });
}

// Secrecy follows the secret flag, not the input type: private_key_pem is a textarea and secret,
// while wechatpay_public_key_pem is a textarea and is not. Only enabled carries a default.
GroupDefinition WechatPayGroup() {
  return Group("wechat_pay", "微信支付配置", "配置充值功能使用的微信支付 APIv3 参数", "ri:wechat-line", "integration", 5,
               {
                   {.key = "enabled", .label = "启用微信支付", .type = "switch", .component = "el-switch",
                    .def = Json(false)},
                   {.key = "appid", .label = "AppID", .type = "input", .component = "el-input", .required = true},
                   {.key = "mchid", .label = "商户号", .type = "input", .component = "el-input", .required = true},
                   {.key = "merchant_serial_no", .label = "商户证书序列号", .type = "input", .component = "el-input",
                    .required = true},
                   {.key = "api_v3_key", .label = "APIv3 Key", .type = "password", .component = "el-input",
                    .required = true, .secret = true},
                   {.key = "private_key_pem", .label = "商户私钥 PEM", .type = "textarea", .component = "el-input",
                    .secret = true},
                   {.key = "wechatpay_public_key_id", .label = "微信支付公钥ID", .type = "input",
                    .component = "el-input"},
                   {.key = "wechatpay_public_key_pem", .label = "微信支付公钥 PEM", .type = "textarea",
                    .component = "el-input"},
                   {.key = "notify_url", .label = "支付回调地址", .type = "input", .component = "el-input",
                    .required = true},
               });
}

// Names the fields of a group whose flag is true, in definition order. The flag is the member's
// JSON name, so renaming it in the Fields table would silently empty this list. For the WeChat Pay
// group, "sensitive" gives api_v3_key and private_key_pem; an undefined group gives nothing.
std::vector<std::string> FlaggedFields(std::string_view key, const char* flag) {
  std::vector<std::string> out;
  Json def = Definition(key);
  if (def.is_null()) return out;
  for (const auto& f : def["fields"])
    if (f.value(flag, false)) out.push_back(f["key"].get<std::string>());
  return out;
}

// Empty for a group without a definition, in which case Masked and KeepSecrets leave its secrets
// as they find them.
std::vector<std::string> SensitiveKeys(std::string_view key) { return FlaggedFields(key, "sensitive"); }

}  // namespace

// The signing key's fingerprint is the start's own: no route shows, changes or removes it.
bool IsHidden(std::string_view key) {
  return key == "voice_service" || key == "lan_service" || key == kSigningKeyGroup;
}

// The unnamed pointer only selects the overload for the record type. The table is built on the
// first call and shared by reference afterwards.
const db::RecordFields<FieldDefinition>& Fields(const FieldDefinition*) {
  static const db::RecordFields<FieldDefinition> f = {
      {&FieldDefinition::type, {.doc = "how the page asks for it", .values = {"input", "number", "password", "switch", "textarea", "model_select"}}},
      {&FieldDefinition::required, {.omit_absent = true, .doc = "present (true) when the field must be filled"}},
      {&FieldDefinition::default_value, {.json_name = "default", .omit_absent = true, .doc = "the value of a group never stored"}},
      {&FieldDefinition::placeholder, {.omit_absent = true}},
      {&FieldDefinition::help, {.omit_absent = true}},
      {&FieldDefinition::min, {.omit_absent = true}},
      {&FieldDefinition::max, {.omit_absent = true}},
      {&FieldDefinition::encrypted, {.omit_absent = true, .doc = "present (true) for a secret, sealed at rest"}},
      {&FieldDefinition::sensitive, {.omit_absent = true, .doc = "present (true) for a secret, answered as \"********\""}},
  };
  return f;
}

const db::RecordFields<GroupDefinition>& Fields(const GroupDefinition*) {
  static const db::RecordFields<GroupDefinition> f = {
      {&GroupDefinition::group, {.doc = "the section of the settings page"}},
      {&GroupDefinition::order, {.doc = "its place within the section"}},
  };
  return f;
}

// A new group has to be added both here and in DefinedGroup; listed only here, it would show among
// the definitions, but its defaults and secret fields would come back empty.
GroupDefinitions DefinedGroups() { return {EmailGroup(), NewAPIGroup(), WechatPayGroup()}; }

// Builds only the group asked for, anew on each call, so the caller owns the result and may change
// it.
std::optional<GroupDefinition> DefinedGroup(std::string_view key) {
  if (key == kEmailNotification) return EmailGroup();
  if (key == kNewAPIService) return NewAPIGroup();
  if (key == kWechatPay) return WechatPayGroup();
  return std::nullopt;
}

Json Definitions() { return record::ToJson(DefinedGroups()); }

Json Definition(std::string_view key) {
  auto group = DefinedGroup(key);
  return group ? record::ToJson(*group) : Json(nullptr);
}

// Collects the defaults of a group into one object, keyed by field. Presence decides, not the
// value, so false and empty texts are included: the email group gets enabled false next to
// smtp_port 587. An undefined key gives an empty object.
Json DefaultValue(std::string_view key) {
  Json out = Json::object();
  Json def = Definition(key);
  if (def.is_null()) return out;
  for (const auto& f : def["fields"])
    if (f.contains("default")) out[f["key"].get<std::string>()] = f["default"];
  return json::SortedKeys(out);
}

std::vector<std::string> EncryptedFields(std::string_view key) {
  // The voice settings have routes of their own and no definition; their token is sealed all the same.
  if (key == "voice_service") return {"access_token"};
  return FlaggedFields(key, "encrypted");
}

// Replaces a secret only when it is a non-empty text, so an empty one stays visible as not set.
// With smtp_password "abc" the answer holds kMask; with "" it holds "". The value is taken by
// copy, so the caller's own is unchanged.
Json Masked(std::string_view key, Json value) {
  if (!value.is_object()) return value;
  for (const auto& name : SensitiveKeys(key)) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string() && !it->get<std::string>().empty()) *it = kMask;
  }
  return value;
}

// The counterpart of Masked for a value sent back: secrets the client did not change are filled
// from stored, which may be null when nothing is stored yet. They are copied exactly as stored
// holds them, with no sealing or opening here.
Json KeepSecrets(std::string_view key, Json incoming, const Json* stored) {
  if (!incoming.is_object()) return incoming;
  for (const auto& name : SensitiveKeys(key)) {
    auto it = incoming.find(name);
    // Missing, empty and masked all mean unchanged, so an empty text does not clear a stored
    // secret. Any other value, even null or a number, counts as a change and stays as sent.
    const bool keep = it == incoming.end() || (it->is_string() && (it->get<std::string>().empty() ||
                                                                    it->get<std::string>() == kMask));
    if (!keep) continue;
    if (stored && stored->is_object() && stored->contains(name)) {
      incoming[name] = (*stored)[name];
    } else if (it != incoming.end() && it->is_string() && it->get<std::string>() == kMask) {
      // With no stored secret to restore, the mask itself would otherwise be saved as the
      // password. An empty text is left in place, and a missing member stays missing.
      incoming.erase(it);
    }
  }
  return json::SortedKeys(incoming);
}

}  // namespace orv::settings_group
