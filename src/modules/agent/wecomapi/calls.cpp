// One gateway API call from the catalogue look-up to the decoded result, with its files: file
// arguments (workspace paths) uploaded or sent as form parts before the call, file contents of
// the result saved under the workspace's "wecom/downloads".
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "modules/agent/wecomapi/client_internal.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/multipart.h"

namespace orv::agent::wecomapi {


namespace {

using Visit = std::function<Result<>(const Json& schema, Json& value, const std::string& path)>;

std::string FirstNonEmptyText(std::initializer_list<std::string> values) {
  // The order of the arguments is their rank, so callers put the preferred source first.
  for (const auto& v : values)
    if (!v.empty()) return v;
  return "";
}

// A directive counts when it is true or any object.
bool DirectiveSet(const Json& schema, const char* key) {
  auto it = schema.find(key);
  // An empty object switches the directive on as well, while false, null or the text "true" does
  // not.
  return it != schema.end() && ((it->is_boolean() && it->get<bool>()) || it->is_object());
}

std::string OptionText(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  // Missing, null and non-object input all give "", which lets callers chain sources through
  // FirstNonEmptyText.
  return it == object.end() || it->is_null() ? "" : str::Trim(json::PlainText(*it));
}

// Walks value along its schema: the "$ref" target first, then the "oneOf" members, then the node
// itself, then its children. The visitor may replace value in place, and its first failure ends
// the walk. Paths come out like "files[0].media". All members of a "oneOf" are walked; none is
// picked by matching it to the value.
Result<> Walk(const Json& schemas, const Json& schema, Json& value, const std::string& path, const Visit& visit) {
  if (!schema.is_object()) return Ok();
  // A node without "$ref" would be looked up under an empty name, hence the second test.
  if (const Json* target = ResolveSchema(schema, schemas); target != nullptr && !json::GetString(schema, "$ref").empty())
    if (auto r = Walk(schemas, *target, value, path, visit); !r) return r;
  if (auto one_of = schema.find("oneOf"); one_of != schema.end() && one_of->is_array())
    for (const Json& member : *one_of)
      if (member.is_object())
        if (auto r = Walk(schemas, member, value, path, visit); !r) return r;
  if (auto r = visit(schema, value, path); !r) return r;
  // The type is read after the visit, so a value the visitor has replaced is followed in its new
  // shape: a string turned into an object goes through here, an object turned into a string has no
  // children left.
  if (value.is_object()) {
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) {
      for (auto& [key, child] : value.items()) {
        auto sub = props->find(key);
        // Keys the schema does not describe stay in the value as they are and are not visited.
        if (sub == props->end() || !sub->is_object()) continue;
        if (auto r = Walk(schemas, *sub, child, path.empty() ? key : path + "." + key, visit); !r) return r;
      }
    }
  } else if (value.is_array()) {
    auto items = schema.find("items");
    if (items != schema.end() && items->is_object())
      for (size_t i = 0; i < value.size(); ++i)
        if (auto r = Walk(schemas, *items, value[i], path + "[" + std::to_string(i) + "]", visit); !r) return r;
  }
  return Ok();
}

// Turns nested JSON into form fields named by path: {"a":{"b":[1,true]}} gives "a.b[0]" = "1" and
// "a.b[1]" = "true". The names are built as Walk builds its paths, which is what lets file_fields
// be matched against them. Nulls and empty containers give no field.
void Flatten(const std::string& prefix, const Json& value, const std::vector<std::string>& file_fields,
             std::vector<std::pair<std::string, std::string>>& fields) {
  if (value.is_object()) {
    for (auto& [key, child] : value.items()) Flatten(prefix.empty() ? key : prefix + "." + key, child, file_fields, fields);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) Flatten(prefix + "[" + std::to_string(i) + "]", value[i], file_fields, fields);
  } else if (!value.is_null()) {
    // This leaf holds the workspace path of a file that goes out as its own form part, so it must
    // not be sent as text too.
    if (std::find(file_fields.begin(), file_fields.end(), prefix) != file_fields.end()) return;
    std::string text;
    if (value.is_string()) text = value.get<std::string>();
    else if (value.is_boolean()) text = value.get<bool>() ? "true" : "false";
    else if (value.is_number()) text = FormNumber(value.get<double>());
    else text = json::Dump(value);
    fields.emplace_back(prefix, str::Trim(text));
  }
}

// "%q" of a path.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only the quote and the backslash are escaped; control characters pass as they are.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string FormNumber(double value) {
  // log10 of zero is minus infinity, which cannot be cast to int. Negative zero ends here too and
  // loses its sign.
  if (value == 0) return "0";
  const int exp = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  char buf[64];
  // The decimal exponent picks the notation: 123456 has 5 and stays fixed, 1234567 has 6 and
  // becomes "1.234567e+06", and 0.00002 has -5 and becomes "2e-05". With no precision given,
  // to_chars writes the shortest text that reads back as the same number.
  const auto format = exp < -4 || exp >= 6 ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  return ec == std::errc() ? std::string(buf, end) : json::PlainNumber(value);
}

// Reduces any path to a bare file name: "C:\tmp\a?.txt" loses the drive, then the folders, and
// ends as "a_.txt".
std::string SafeFileName(std::string_view raw) {
  std::string name = str::Trim(raw);
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') name.erase(0, 2);
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  // Comes after the trailing separators are gone; otherwise "docs/" would give an empty name
  // instead of "docs".
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  // The unsigned cast in the test keeps UTF-8 bytes above 0x7F from counting as control
  // characters, so Chinese names survive.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  // "." and ".." name folders, and an empty name names nothing, so a name made from the clock
  // takes their place.
  if (name.empty() || name == "." || name == "..") name = "wecom-" + std::to_string(NowMillis()) + ".bin";
  return name;
}

// The file is read later from the folder the check held, links followed as the rule followed
// them: one put on the way since is refused.
Result<confined::PlacedFile> Client::ResolveSessionFile(std::string_view path, const model::Session& session) {
  const std::string root = workspace::WorkspaceRootForSession(ctx_, session);
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(ctx_, session, path, {root}, confined::kExistingRoot);
  if (!resolved) return Fail(Wrap("企业微信文件路径不可访问 " + Quoted(path), resolved.error()));
  auto placed = workspace::PlacedAt(*resolved);
  if (!placed) return Fail(Wrap("企业微信文件路径不可访问 " + Quoted(path), placed.error()));
  return placed;
}

// Sends the whole form from memory and returns the parsed envelope. With retry set, an expired
// credential leads to one renewal and one more call, so a request goes out at most twice.
Result<Envelope> Client::InvokeMultipart(const ContextPtr& run, const std::string& method, const std::string& url,
                                         const Multipart& payload, bool retry) {
  httpclient::MultipartBody form;
  for (const auto& [name, value] : payload.fields) form.AddField(name, value);
  for (const auto& file : payload.files) {
    // Read anew on each call, the repeated one included, because the finished form has gone into
    // its request by then.
    auto bytes = file.file.Read();
    if (!bytes) return Fail(bytes.error());
    form.AddFile(file.field, file.file.Name(), *bytes);
  }
  auto token = AccessToken(run, false);
  if (!token) return Fail(token.error());
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", form.ContentType()}};
  req.body = form.Finish();
  req.timeout = options_.timeout;
  req.ctx = run;
  auto reply = SendLimited(std::move(req), kReplyLimit);
  if (!reply) return Fail(reply.error());
  // A bad HTTP status ends here, before the test for an expired credential, so only an answer the
  // gateway parser refuses can lead to a renewal. At most a part of the body goes into the
  // message.
  if (!reply->OK())
    return Fail("企业微信文件接口请求失败: status=" + std::to_string(reply->status) +
                " body=" + Truncate(reply->body, 1200));
  auto env = ParseGatewayResponse(reply->body);
  if (!env && retry && IsExpiredCredential(env.error())) {
    if (auto renewed = AccessToken(run, true); !renewed) return Fail(renewed.error());
    // The new token is not handed over: the repeated call asks AccessToken for it. Passing false
    // makes a second expiry come back as the error.
    return InvokeMultipart(run, method, url, payload, false);
  }
  return env;
}

Result<std::string> Client::UploadMedia(const ContextPtr& run, const confined::PlacedFile& file) {
  auto st = file.Stat();
  if (!st) return Fail(Wrap("读取企业微信上传文件失败", st.error()));
  // A folder or a device also has a Stat result, so only a regular file gets as far as the upload.
  if (!S_ISREG(st->st_mode)) return Fail("企业微信上传路径不是文件: " + file.Path());
  // Uploads go to the client's own base, not to one named by the method. Its trailing slashes are
  // cut so that the joined path has no doubled slash.
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Multipart form;
  form.fields = {{"type", "file"}};
  form.files = {{"media", file}};
  auto env = InvokeMultipart(run, "POST", base + "/file/upload", form);
  if (!env) return Fail(env.error());
  const Json result = DecodeResult(*env);
  const std::string id = result.is_object() ? OptionText(result, "media_id") : "";
  // A reply without an id is a failure even when the gateway reports success, since the call that
  // follows has nothing else to name the file by.
  if (id.empty()) return Fail("企业微信文件上传成功但未返回 media_id: " + json::PlainText(result));
  return id;
}

// Works on its own copy of the result and swaps each value marked for saving for the path of the
// saved file. Without a schema nothing is marked, and the result goes back untouched.
Result<Json> Client::ProcessResponseFiles(const Json& schemas, const Json* schema, Json result,
                                          const model::Session& session) {
  if (schema == nullptr) return result;
  const std::string root = workspace::WorkspaceRootForSession(ctx_, session);
  auto r = Walk(schemas, *schema, result, "", [&](const Json& node, Json& value, const std::string&) -> Result<> {
    if (!DirectiveSet(node, "x-wecom-file-save")) return Ok();
    // A directive that is just true carries no options, so an empty object stands in and the
    // look-ups below find nothing.
    const Json options = node["x-wecom-file-save"].is_object() ? node["x-wecom-file-save"] : Json::object();
    std::string content, name, encoding;
    if (value.is_object()) {
      content = OptionText(value, "content");
      // What the value says about itself goes before the defaults in the directive.
      name = FirstNonEmptyText({OptionText(value, "file_name"), OptionText(options, "fileName")});
      encoding = FirstNonEmptyText({OptionText(value, "content_encoding"), OptionText(options, "contentEncoding")});
    } else if (value.is_string()) {
      content = value.get<std::string>();
      name = OptionText(options, "fileName");
      encoding = OptionText(options, "contentEncoding");
    }
    // Nothing to save: the value keeps its shape and no empty file is made.
    if (content.empty()) return Ok();
    std::string bytes = content;
    // Any other encoding, or none, means the text itself is the file's content.
    if (str::EqualFold(encoding, "base64")) {
      auto decoded = crypto::DecodeBase64Std(content);
      if (!decoded) return Fail(Wrap("企业微信下载文件 Base64 解码失败", Error{0, "illegal base64 data"}));
      bytes = std::move(*decoded);
    }
    const std::string safe = SafeFileName(name.empty() ? "wecom-" + std::to_string(NowMillis()) + ".bin" : name);
    // Never through a link: "wecom" or "downloads" made a link to elsewhere is refused.
    auto folder = confined::MakeServerFolders(root, "wecom/downloads");
    if (!folder) return Fail(folder.error());
    auto written = folder->WriteUnique(safe, bytes);
    if (!written) return Fail(written.error());
    // Built from the name WriteUnique returns, which can differ from the one asked for. The value
    // becomes a plain string even when it was an object.
    value = "wecom/downloads/" + *written;
    return Ok();
  });
  if (!r) return Fail(r.error());
  return result;
}

Result<Json> Client::Call(const ContextPtr& run, const CallRequest& request) {
  auto found = FindMethod(run, request.service, request.api);
  if (!found) return Fail(found.error());
  const auto& [method, schema] = *found;
  const Json schemas = schema.value("schemas", Json::object());
  // Gives the walk below a copy to change, since the request itself is const. Parameters that are
  // not an object, or do not parse back, count as empty.
  auto params = json::Parse(json::Dump(request.params.is_object() ? request.params : Json::object()));
  Json body = params ? std::move(*params) : Json::object();

  Multipart form;
  if (const Json* request_schema = ResolveSchema(method.value("request", Json()), schemas)) {
    auto walked = Walk(schemas, *request_schema, body, "", [&](const Json& node, Json& value, const std::string& path) -> Result<> {
      // Both directives act on a path, so an argument that is blank or not a string goes to the
      // gateway as it stands.
      if (!value.is_string() || str::TrimView(value.get<std::string>()).empty()) return Ok();
      if (DirectiveSet(node, "x-wecom-file-upload")) {
        auto file = ResolveSessionFile(value.get<std::string>(), request.session);
        if (!file) return Fail(file.error());
        auto id = UploadMedia(run, *file);
        // The upload happens during the walk, before the call itself, so a failed upload means
        // that the call is not made.
        if (!id) return Fail(id.error());
        const Json& directive = node["x-wecom-file-upload"];
        // With "withFilePath" the argument becomes an object with both path and id; otherwise the
        // id alone replaces the path.
        if (directive.is_object() && directive.value("withFilePath", false) == true)
          value = Json{{"file_path", file->Path()}, {"media_id", *id}};
        else value = *id;
        return Ok();
      }
      if (DirectiveSet(node, "x-wecom-octet-stream")) {
        auto file = ResolveSessionFile(value.get<std::string>(), request.session);
        if (!file) return Fail(file.error());
        // The value stays in the body for now; its path becomes the name of the form part, and
        // Flatten leaves out the field of that name.
        form.files.push_back({path, *file});
      }
      return Ok();
    });
    if (!walked) return Fail(walked.error());
  }

  std::string base;
  // The method's base goes before that of the service document, and the client's own comes last;
  // blank ones are passed over.
  for (const std::string& candidate : {json::GetString(method, "base_url"), json::GetString(schema, "base_url"), base_url_})
    if (base.empty() && !str::TrimView(candidate).empty()) base = str::Trim(candidate);
  auto url = EndpointURL(base, json::GetString(method, "path"));
  if (!url) return Fail(url.error());
  std::string http_method = json::GetString(method, "http_method");
  for (char& c : http_method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  Result<Envelope> env = Envelope{};
  // One file part turns the whole call into a form, with the other parameters flattened beside it.
  // Without any, the body goes out as JSON.
  if (!form.files.empty()) {
    std::vector<std::string> file_fields;
    for (const auto& f : form.files) file_fields.push_back(f.field);
    Flatten("", body, file_fields, form.fields);
    env = InvokeMultipart(run, http_method, *url, form);
  } else {
    env = Invoke(run, http_method, *url, body, true);
  }
  if (!env) return Fail(env.error());
  // A task id means the result is still to come, so the envelope is replaced by the polled one
  // before it is decoded and its files are saved.
  if (!env->task_id.empty()) {
    auto final = PollLongTask(run, http_method, *url, *env);
    if (!final) return Fail(final.error());
    env = std::move(final);
  }
  const Json* response_schema = ResolveSchema(method.value("response", Json()), schemas);
  return ProcessResponseFiles(schemas, response_schema, DecodeResult(*env), request.session);
}

}  // namespace orv::agent::wecomapi
