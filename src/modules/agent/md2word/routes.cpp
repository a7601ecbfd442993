// The Word export routes under /api/agent/md2word: the templates and the export itself.
// Templates are shared for listing and use; changing or deleting one needs its owner or an
// administrator (the built-in template: an administrator).
#include <cstdlib>
#include <filesystem>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/md2word.h"
#include "modules/agent/md2word/templates.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/logf.h"
#include "platform/core/quote.h"
#include "platform/core/strings.h"
#include "platform/db/instant.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::agent::md2word {

struct WordTemplateItem {
  int64_t id = 0;
  std::string name, description, css;
  bool is_default = false, is_system = false;
  std::optional<int64_t> owner_id;
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(WordTemplateItem, (),
                      (id, name, description, css, is_default, is_system, owner_id, created_at, updated_at))

struct WordTemplateBase {
  std::string name, description, css;
  bool is_default = false;
};
BOOST_DESCRIBE_STRUCT(WordTemplateBase, (), (name, description, css, is_default))
// The stylesheet is held to the budget of what a template may cost where it is stored and
// read; as a body member it takes what a body carries.
const db::RecordFields<WordTemplateBase>& Fields(const WordTemplateBase*) {
  static const db::RecordFields<WordTemplateBase> f = {
      {&WordTemplateBase::name, {.max_length = db::TextLimitOf(&AgentWordTemplate::name)}},
      {&WordTemplateBase::css, {.max_length = db::kFileTextLimit}},
  };
  return f;
}

struct WordTemplateUpdate {
  std::optional<std::string> name, description, css;
  std::optional<bool> is_default;
};
BOOST_DESCRIBE_STRUCT(WordTemplateUpdate, (), (name, description, css, is_default))
const db::RecordFields<WordTemplateUpdate>& Fields(const WordTemplateUpdate*) {
  static const db::RecordFields<WordTemplateUpdate> f = {
      {&WordTemplateUpdate::name, {.max_length = db::TextLimitOf(&AgentWordTemplate::name)}},
      {&WordTemplateUpdate::css, {.max_length = db::kFileTextLimit}},
      {&WordTemplateUpdate::is_default,
       {.doc = "true makes this the one default template; setting or clearing the default needs an administrator"}},
  };
  return f;
}

struct WordExportRequest {
  std::string title, markdown, html, format;
  std::optional<int64_t> template_id;
  std::string source_file_path, source_mode, session_id, role_id;
};
BOOST_DESCRIBE_STRUCT(WordExportRequest, (),
                      (title, markdown, html, format, template_id, source_file_path, source_mode, session_id, role_id))
const db::RecordFields<WordExportRequest>& Fields(const WordExportRequest*) {
  using R = WordExportRequest;
  static const db::RecordFields<R> f = {
      {&R::title, {.doc = "names the file and the document; \"document\" when empty"}},
      {&R::markdown,
       {.doc = "the answer's Markdown: converted when html is blank, always the source of formulas",
        .max_length = db::kFileTextLimit}},
      {&R::html, {.doc = "the answer as HTML, used when not blank", .max_length = db::kFileTextLimit}},
      {&R::format, {.doc = "word or pdf, letter case and blanks ignored; blank means word", .values = {"word", "pdf"}}},
      {&R::template_id, {.doc = "absent, unknown or deleted: the default template"}},
      {&R::source_file_path, {.doc = "workspace path of the Markdown file; its folder is the base of relative pictures"}},
      {&R::session_id, {.doc = "the session whose workspace holds relative pictures"}},
  };
  return f;
}

struct DeletedAnswer {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(DeletedAnswer, (), (message))

namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;
using identity::User;

constexpr std::string_view kBadBody = "请求体格式错误";
constexpr std::string_view kNoTemplate = "模板不存在";
constexpr std::string_view kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

Json Item(const AgentWordTemplate& t) { return record::ToJson(record::Project<WordTemplateItem>(t)); }

// The path's "template_id" read as its leading digits; none give 0, which names no template.
int64_t PathTemplateId(const http::Request& r) {
  const std::string v = r.Param("template_id");
  int64_t id = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) break;
    id = id * 10 + (c - '0');
  }
  return id;
}

Result<AgentWordTemplate> LoadLive(db::Executor& ex, int64_t id) {
  auto found = db::Query(ex, WordTemplateModel())
                   .Where("\"id\" = ? AND \"is_deleted\" = ?", {db::V(id), db::V(false)})
                   .Take();
  if (!found) return Fail(found.error());
  if (!*found) return Fail(response::BadRequest(std::string(kNoTemplate)));
  return std::move(**found);
}

// Changing a template needs its owner or an administrator; the built-in one, an administrator.
Result<> CheckMayChange(const AgentWordTemplate& t, const User& user) {
  if (auth::IsAdmin(user) || (t.owner_id && *t.owner_id == user.id)) return Ok();
  return Fail(response::Forbidden("无权修改该模板"));
}

// Setting or clearing the default decides every other user's export: an administrator's act.
Result<> CheckMaySetDefault(const User& user) {
  if (auth::IsAdmin(user)) return Ok();
  return Fail(response::Forbidden("只有管理员可以设置或取消默认模板"));
}

template <class T>
Result<T> DecodeBody(const http::Request& r) {
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object()) return Fail(response::BadRequest(std::string(kBadBody)));
  T out;
  if (auto ok = handler::Decode(*body, out); !ok) return Fail(response::BadRequest(std::string(kBadBody)));
  return out;
}

Result<Json> ListTemplates(const ModuleContext& ctx, http::Request&, const User&) {
  if (auto ensured = EnsureDefaultTemplate(*ctx.db); !ensured) return Fail(ensured.error());
  auto rows = db::Query(*ctx.db, WordTemplateModel())
                  .Where("\"is_deleted\" = ?", {db::V(false)})
                  .Order("\"is_default\" DESC, " + db::ByInstant("\"updated_at\"", "DESC") + ", \"id\" DESC")
                  .All();
  if (!rows) return Fail(rows.error());
  Json list = Json::array();
  for (const auto& t : *rows) list.push_back(Item(t));
  return list;
}

Result<Json> CreateTemplate(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto body = DecodeBody<WordTemplateBase>(r);
  if (!body) return Fail(body.error());
  if (auto css = CheckTemplateCss(body->css); !css) return Fail(css.error());
  if (body->is_default) {
    if (auto allowed = CheckMaySetDefault(user); !allowed) return Fail(allowed.error());
  }
  AgentWordTemplate t;
  t.name = body->name;
  t.description = body->description;
  t.css = body->css;
  t.is_default = body->is_default;
  t.owner_id = user.id;
  // The mark moves in one transaction, so racing creates leave one default.
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    if (t.is_default) {
      if (auto cleared = ClearOtherDefaultTemplates(tx, std::nullopt); !cleared) return cleared;
    }
    return db::Insert(tx, WordTemplateModel(), t);
  });
  if (!done) return Fail(done.error());
  return Item(t);
}

// Applies an update body to the template as stored; the default mark of the others moves in the
// same transaction.
Result<> ChangeTemplate(db::Tx& tx, AgentWordTemplate& t, const WordTemplateUpdate& body, const User& user) {
  if (auto allowed = CheckMayChange(t, user); !allowed) return allowed;
  // "false" on a template that is no default changes nothing of anyone else's.
  if (body.is_default && (*body.is_default || t.is_default)) {
    if (auto allowed = CheckMaySetDefault(user); !allowed) return allowed;
  }
  if (body.name) t.name = *body.name;
  if (body.description) t.description = *body.description;
  if (body.css) t.css = *body.css;
  if (body.is_default) {
    if (*body.is_default) {
      if (auto cleared = ClearOtherDefaultTemplates(tx, t.id); !cleared) return cleared;
    }
    t.is_default = *body.is_default;
  }
  return Ok();
}

Result<Json> UpdateTemplate(const ModuleContext& ctx, http::Request& r, const User& user) {
  const int64_t id = PathTemplateId(r);
  auto found = LoadLive(*ctx.db, id);
  if (!found) return Fail(found.error());
  if (auto allowed = CheckMayChange(*found, user); !allowed) return Fail(allowed.error());
  auto body = DecodeBody<WordTemplateUpdate>(r);
  if (!body) return Fail(body.error());
  if (body->css) {
    if (auto css = CheckTemplateCss(*body->css); !css) return Fail(css.error());
  }
  AgentWordTemplate t;
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto changed = db::Modify<AgentWordTemplate>(tx, WordTemplateModel(), "\"id\" = ? AND \"is_deleted\" = ?",
                                                 {db::V(id), db::V(false)},
                                                 [&](AgentWordTemplate& rec) { return ChangeTemplate(tx, rec, *body, user); });
    if (!changed) return Fail(changed.error());
    t = std::move(*changed);
    return Ok();
  });
  if (!done && db::IsRowMissing(done.error())) return Fail(response::BadRequest(std::string(kNoTemplate)));
  if (!done) return Fail(done.error());
  return Item(t);
}

Result<Json> DeleteTemplate(const ModuleContext& ctx, http::Request& r, const User& user) {
  const int64_t id = PathTemplateId(r);
  // Whether it is the default is decided on the row the delete marks, so a template made the
  // default meanwhile stays.
  auto done = ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto found = LoadLive(tx, id);
    if (!found) return Fail(response::BadRequest(std::string(kNoTemplate)));
    if (auto allowed = CheckMayChange(*found, user); !allowed) return allowed;
    if (found->is_default) return Fail(response::BadRequest("默认模板不能删除"));
    auto removed = db::UpdateById(tx, WordTemplateModel(), found->id, {{"is_deleted", db::V(true)}});
    if (!removed) return Fail(removed.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return record::ToJson(DeletedAnswer{"模板已删除"});
}

// A setting of seconds, at most a year (a longer wait overflows the clock's arithmetic).
std::chrono::seconds ExportSecondsSetting(const ModuleContext& ctx, const std::string& key, int64_t def) {
  return std::chrono::seconds(std::min<int64_t>(ctx.settings.Sys.PositiveSetting(key, def), 365 * 86400));
}

// The tools of one export: it follows its request (the client leaving, the server stopping)
// and ends at its own deadline.
OfficeTools ToolsOf(const ModuleContext& ctx, const ContextPtr& work, int64_t user_id) {
  OfficeTools tools;
  tools.soffice = ctx.settings.Sys.Setting("office_program", "soffice");
  tools.user_id = user_id;
  tools.timeout = ExportSecondsSetting(ctx, "office_convert_timeout_seconds", 120);
  tools.profile_dir = paths::DataDir() + "/cache/office-profile";
  if (auto temp = paths::PrivateTempDir()) tools.temp_dir = *temp;
  tools.slots = &ctx.Service<ExportJobs>().office;
  tools.deadline = ExportSecondsSetting(ctx, "office_export_timeout_seconds", 120);
  tools.ctx = Context::WithTimeout(work, tools.deadline);
  return tools;
}

std::string EngineFromEnvironment() {
  const char* engine = std::getenv("MD2WORD_EXPORT_ENGINE");
  return engine && *engine ? engine : "wps";
}

void SendFile(http::ResponseWriter& w, const http::Request& r, const WordExportResult& result) {
  w.Header().Set("Content-Disposition", "attachment; filename*=UTF-8''" + PercentEncode(result.filename));
  const bool pdf = str::EqualFold(std::filesystem::path(result.path).extension().string(), ".pdf");
  w.Header().Set("Content-Type", pdf ? "application/pdf" : std::string(kDocxType));
  http::ServeFile(w, r, result.work_dir, std::filesystem::path(result.path).filename().string());
}

// The export's own check of its caller, before its body is read.
Result<> SignedInCaller(const ModuleContext& ctx, const http::Request& r, const identity::User*) {
  auto user = auth::CurrentUser(ctx, r);
  if (!user) {
    log::Printf("[md2word] export auth failed: {}", user.error().message);
    return Fail(user.error());
  }
  return Ok();
}

// The export could not start, or went on no more, for its owner's sake: the caller's sign-in or
// account ended after it was checked. The answer is the one any request of theirs gets now. The
// store may not tell it yet (an account's end reaches the runs inside its transaction): the
// client hears that its sign-in ended then.
Error OwnerEnded(const ModuleContext& ctx, const http::Request& r) {
  if (auto caller = auth::CurrentUser(ctx, r); !caller) return caller.error();
  return response::Unauthorized("Invalid token");
}

void Export(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r) {
  auto user = auth::CurrentUser(ctx, r);
  if (!user) return response::WriteError(w, user.error());
  WordExportRequest req;
  auto body = auth::ParseBody(r);
  Result<> decoded = body ? (body->is_object() ? handler::Decode(*body, req) : Fail("body is not a JSON object"))
                          : Result<>(Fail(body.error()));
  if (!decoded) {
    log::Printf("[md2word] export decodeJSON failed: {} (Content-Length={} Content-Type={} method={})",
                decoded.error().message, r.Header("Content-Length"), r.Header("Content-Type"), r.method);
    return response::WriteError(w, response::BadRequest(std::string(kBadBody) + ": " + decoded.error().message));
  }
  log::Printf("[md2word] export request: user={} title={} format={} html_len={} markdown_len={} template_id={} "
              "source_mode={}",
              user->username, str::Quote(req.title), req.format, req.html.size(), req.markdown.size(),
              req.template_id ? std::to_string(*req.template_id) : "<nil>", req.source_mode);
  if (workspace::HoldsNul(req.source_file_path)) return response::WriteError(w, workspace::NulInPath());
  // The title names the produced file: a NUL byte would cut its path.
  if (workspace::HoldsNul(req.title)) return response::WriteError(w, response::BadRequest("title 不能包含 NUL 字符"));
  if (req.title.empty()) req.title = "document";
  if (req.source_mode.empty()) req.source_mode = "workspace";

  auto tmpl = ResolveTemplate(*ctx.db, req.template_id);
  if (!tmpl) return response::WriteError(w, tmpl.error());
  // A template stored before its sheet was bounded is held to the same limits here.
  if (auto css = CheckTemplateCss(tmpl->css); !css) return response::WriteError(w, css.error());
  auto [html, assets] = RewriteExportImages(ctx, req.html, {req.session_id, req.source_file_path, user->id});
  // The export is its request's and its owner's: the client leaving, the user deleted or
  // disabled, a sign-out and the server's stop end it.
  auto& slots = ctx.Service<kit::SessionRunSlots>();
  auto work = slots.TryUserWork(user->id, r.ctx, kit::SignInOf(*user));
  if (!work) return response::WriteError(w, slots.Stopping() ? response::HTTPError(503, "服务正在停止") : OwnerEnded(ctx, r));
  const ContextPtr& work_ctx = work->RunContext();
  const OfficeTools tools = ToolsOf(ctx, work_ctx, user->id);
  // The work folder lies in the private folder: never served, and swept at the next start
  // when a kill leaves it.
  ExportInput in{req.title, req.markdown, std::move(html), tmpl->css, req.format, std::move(assets),
                 tools.temp_dir, EngineFromEnvironment()};
  auto result = ExportMarkdownDocument(in, tools);
  if (!result && work_ctx->Done()) {
    // The client left, the owner went away or the server is stopping: the export's own failure
    // it is not.
    log::Printf("[md2word] export cancelled: {} {}", work_ctx->Err(), work_ctx->Cause());
    if (kit::OwnerGone(work_ctx)) return response::WriteError(w, OwnerEnded(ctx, r));
    return response::WriteError(w, response::HTTPError(503, result.error().message));
  }
  if (!result) {
    log::Printf("[md2word] export failed: {}", result.error().message);
    if (Unwraps(result.error(), ErrExporterUnavailable())) {
      return response::WriteJSON(w, 503, Json{{"detail", result.error().message}});
    }
    // The pipeline's own text, with the status of a refused input (400) kept.
    const Error& e = result.error();
    const bool keeps_code = e.status != 0 || e.Is(ErrorCode::kUnavailable);
    return response::WriteError(w, Error{e.status, e.message, keeps_code ? e.code : ErrorCode::kUnknown, nullptr});
  }
  SendFile(w, r, *result);
  result->Cleanup();
}

}  // namespace

void Register(contract::Group group, const ModuleContext& ctx) {
  if (auto migrated = db::Migrate(*ctx.db, WordTemplateModel().Def()); !migrated) {
    log::Printf("[md2word] AutoMigrate failed: {}", migrated.error().message);
  }
  if (auto ensured = EnsureDefaultTemplate(*ctx.db); !ensured) {
    log::Printf("[md2word] ensure default template failed: {}", ensured.error().message);
  }
  group.Get("/md2word/templates", Access::kSignedIn, ListTemplates)
      .Does("ListTemplates", "The caller's Word export templates")
      .AnswersList<WordTemplateItem>();
  group.Post("/md2word/templates", Access::kSignedIn, CreateTemplate)
      .Does("CreateTemplate", "Creates a Word export template")
      .Takes<WordTemplateBase>()
      .RefusesBodyWith(std::string(kBadBody))
      .Answers<WordTemplateItem>();
  group.Put("/md2word/templates/{template_id}", Access::kSignedIn, UpdateTemplate)
      .Does("UpdateTemplate", "Changes a Word export template")
      .Takes<WordTemplateUpdate>()
      .RefusesBodyWith(std::string(kBadBody))
      .Answers<WordTemplateItem>();
  group.Delete("/md2word/templates/{template_id}", Access::kSignedIn, DeleteTemplate)
      .Does("DeleteTemplate", "Deletes a Word export template")
      .Answers<DeletedAnswer>();
  group.Post("/md2word/export", Access::kOwnCheck, Export)
      .Does("Export", "An answer (Markdown or HTML) as a .docx or PDF file")
      .Takes<WordExportRequest>()
      .RefusesBodyWithReason(std::string(kBadBody))
      .ChecksCallerFirst(SignedInCaller)
      .AnswersOther(std::string(kDocxType), "the document as an attachment (format docx)")
      .OrAs("application/pdf", "the document as an attachment (format pdf)")
      .Fails(503, "No office program to convert with, or the export was cancelled (the server stopping)");
}

}  // namespace orv::agent::md2word
