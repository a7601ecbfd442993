/*
 * Offers the memory service to a model as three tools: one function describes them, another routes
 * a call by name to its handler, and the handler returns indented JSON text. Handlers read
 * arguments leniently, so a value of the wrong type counts as not given. The user id comes from
 * the session and not from the arguments, which keeps a call within that user's memories. Property
 * names in the definitions and keys read in the handlers are separate literals and have to be
 * changed together.
 */
#include "modules/agent/memory/core/tools.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "modules/agent/memory/core/errors.h"
#include "platform/core/strings.h"

namespace orv::agent::memory {

namespace {

// Builds one JSON Schema property; the enum and list builders start from it and add their own
// keyword.
Json Prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

Json EnumProp(std::vector<std::string> choices, std::string_view description) {
  Json p = Prop("string", description);
  p["enum"] = std::move(choices);
  return p;
}

Json StringListProp(std::string_view description) {
  Json p = Prop("array", description);
  p["items"] = Json{{"type", "string"}};
  return p;
}

// The pointer refers into args and lives no longer than it does. A key present with a JSON null
// gives a non-null pointer, so callers still check the type.
const Json* Arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Missing, wrongly typed and empty all come out as "", so use it only where these mean the same.
std::string StringArgument(const Json& args, std::string_view key) {
  const Json* v = Arg(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Keeps "not given" apart from "given as empty", which an update needs: a missing reminder_at
// leaves the field out of the change, while "" is passed on as the request to clear it.
std::optional<std::string> StringPointerArgument(const Json& args, std::string_view key) {
  const Json* v = Arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts whole numbers and floats, as a model may send 20.0 for 20. Floats are cut toward zero,
// so 3.9 gives 3 and -3.9 gives -3; a number written as a string gives def.
int64_t IntArgument(const Json& args, std::string_view key, int64_t def) {
  const Json* v = Arg(args, key);
  if (!v) return def;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The bound lies just under the int64_t maximum of about 9.22e18, because casting a larger
    // double is undefined behaviour. 1e300 therefore gives def.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : def;
  }
  return def;
}

// Missing, non-numeric, zero and negative ids all become 0, so the service sees a single value for
// "no usable id".
int64_t IDArgument(const Json& args, std::string_view key) {
  int64_t id = IntArgument(args, key, 0);
  return id < 1 ? 0 : id;
}

// A list of texts; of a mixed list its non-blank texts (as written); anything else nothing.
std::vector<std::string> StringListArgument(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = Arg(args, key);
  if (!v || !v->is_array()) return out;
  // Decides whether blanks survive: ["a.txt", ""] keeps both, while ["a.txt", "", 3] keeps only
  // "a.txt".
  bool all_strings = std::all_of(v->begin(), v->end(), [](const Json& e) { return e.is_string(); });
  for (const auto& e : *v) {
    if (!e.is_string()) continue;
    std::string s = e.get<std::string>();
    if (all_strings || !str::TrimView(s).empty()) out.push_back(std::move(s));
  }
  return out;
}

// If the encoder fails, the plain dump is returned instead, so the caller gets text either way.
std::string Indented(const Json& value) {
  auto text = json::Encode(value, {.indent = true, .escape_html = true});
  return text ? *text : json::Dump(value);
}

// Stores the entry first, because attachments are added by its id, then adds them one at a time.
// From then on each failure exit deletes the entry again, so that a failed call doesn't leave a
// half-made memory. A new failure exit after the creation has to do the same.
Result<std::string> Record(const Service& service, const Json& args, const model::Session& session) {
  auto created = service.Create(session.user_id, {.content = StringArgument(args, "content"),
                                                  .memory_date = StringArgument(args, "memory_date"),
                                                  .reminder_at = StringArgument(args, "reminder_at"),
                                                  .entry_type = StringArgument(args, "entry_type"),
                                                  .source = "agent",
                                                  .session_id = session.session_id,
                                                  .role_id = session.role_id});
  if (!created) return Fail(created.error());
  Json view = *created;
  const int64_t memory_id = view["id"].get<int64_t>();
  const std::vector<std::string> paths = StringListArgument(args, "attachment_paths");
  // Checked before any file is added. The result of the delete is ignored, so the model is told
  // about the attachments and not about the cleanup.
  if (paths.size() > static_cast<size_t>(kMaxAttachments)) {
    (void)service.Delete(session.user_id, memory_id);
    return Refuse(fmt::format("每条记忆最多上传 {} 个附件", kMaxAttachments));
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // The index follows the order of the paths given and fits an int, since the count was limited
    // above.
    auto added = service.AddAttachmentFromPath(session.user_id, memory_id, paths[i], static_cast<int>(i), session);
    if (!added) {
      (void)service.Delete(session.user_id, memory_id);
      // Names the path that failed but keeps the service's error code, so callers can still tell
      // kinds of failure apart.
      return Fail(fmt::format("添加附件 {} 失败: {}", paths[i], added.error().message), added.error().code);
    }
    // The view was returned before any attachment existed, so each one is added here for the
    // answer to show it.
    view["attachments"].push_back(std::move(*added));
  }
  return RenderEntry(view);
}

// Passes the filters on as given, with "" for those left out. role_id here is a filter chosen by
// the model, unlike in Record, where it comes from the session.
Result<std::string> Query(const Service& service, const Json& args, const model::Session& session) {
  ListQuery q;
  q.query = StringArgument(args, "query");
  q.start_date = StringArgument(args, "start_date");
  q.end_date = StringArgument(args, "end_date");
  q.reminder_start_date = StringArgument(args, "reminder_start_date");
  q.reminder_end_date = StringArgument(args, "reminder_end_date");
  q.entry_type = StringArgument(args, "entry_type");
  q.status = StringArgument(args, "status");
  q.role_id = StringArgument(args, "role_id");
  // Tags have their own parser because they may come as a list or as one string; a missing
  // argument becomes a JSON null, which parses to no tags.
  q.tags = ParseTagsArgument(Arg(args, "tags") ? *Arg(args, "tags") : Json());
  q.limit = IntArgument(args, "limit", 20);
  q.offset = IntArgument(args, "offset", 0);
  q.content_chars = kQueryContentChars;
  auto page = service.List(session.user_id, q);
  if (!page) return Fail(page.error());
  // The service gets the offset as sent, but the rendering counts from 0 at least. With offset -5
  // and 12 entries shown, the note then says to go on at 12 and not at 7.
  return RenderList(page->items, page->total, std::max<int64_t>(q.offset, 0));
}

// Fields not given stay nullopt, so the service can tell them from fields set to an empty text.
Result<std::string> Update(const Service& service, const Json& args, const model::Session& session) {
  auto updated = service.Update(session.user_id, IDArgument(args, "id"),
                                {.content = StringPointerArgument(args, "content"),
                                 .memory_date = StringPointerArgument(args, "memory_date"),
                                 .reminder_at = StringPointerArgument(args, "reminder_at"),
                                 .entry_type = StringPointerArgument(args, "entry_type"),
                                 .status = StringPointerArgument(args, "status")});
  if (!updated) return Fail(updated.error());
  return RenderEntry(*updated);
}

}  // namespace

// Descriptions are read by the model and state defaults that the handlers apply, such as the limit
// of 20 in Query; keep both in step.
std::vector<ToolDefinition> ToolDefinitions() {
  std::vector<ToolDefinition> out;

  ToolDefinition record{
      .name = "memory_record",
      .description = "记录一条属于当前用户的记忆、想法、提醒或待办。使用该工具前需明确当前时间，避免以错误时间进行记录。"
                     "reminder 表示提醒/待办，两种说法含义相同。正文中的 #标签 会自动保存为标签；记录来源的当前会话和角色由系统"
                     "自动关联，不需要传 role_id。可把当前会话工作区内的文件路径作为附件一并记录。",
      .required = {"content"}};
  record.properties["content"] = Prop("string", "记录正文，可直接包含 #标签，例如：后天交付需求页面 #工作。");
  record.properties["memory_date"] = Prop("string", "记忆发生或归属的日期时间，格式 YYYY-MM-DD HH:mm；不传默认当前时间。");
  record.properties["entry_type"] = EnumProp({"note", "reminder"}, "记录类型：note 普通记录；reminder 提醒或待办。默认 note。");
  record.properties["reminder_at"] = Prop("string", "提醒/待办时间，格式 YYYY-MM-DD HH:mm；填写后自动作为 reminder。");
  record.properties["attachment_paths"] =
      StringListProp("需要附加的会话工作区文件路径，支持相对路径或 @路径，最多 9 个；系统会自动复制并上传。");
  // Takes the limit from the constant that Record checks, whereas the 9 in the description above
  // is written out and must be edited by hand if the constant changes.
  record.properties["attachment_paths"]["maxItems"] = kMaxAttachments;
  out.push_back(std::move(record));

  ToolDefinition query{.name = "memory_query",
                       .description = "查询当前用户保存的记忆。支持按正文或附件名称搜索，记录日期与提醒/待办日期可独立筛选；"
                                      "结果返回记忆 ID，后续更新需要使用该 ID。"};
  query.properties["query"] = Prop("string", "正文或附件名称关键词，可选。");
  query.properties["start_date"] = Prop("string", "记录开始日期 YYYY-MM-DD，可选。");
  query.properties["end_date"] = Prop("string", "记录结束日期 YYYY-MM-DD，包含当天，可选。");
  query.properties["reminder_start_date"] = Prop("string", "提醒/待办开始日期 YYYY-MM-DD，可选；查询明天待办时填写明天日期。");
  query.properties["reminder_end_date"] = Prop("string", "提醒/待办结束日期 YYYY-MM-DD，包含当天，可选。");
  query.properties["tags"] = StringListProp("标签列表，不需要包含 #。");
  query.properties["entry_type"] = EnumProp({"all", "note", "reminder"}, "类型筛选：reminder 同时表示提醒和待办；默认 all。");
  query.properties["status"] = EnumProp({"all", "pending", "confirmed"}, "状态筛选：pending 未确认，confirmed 已确认；默认 all。");
  query.properties["role_id"] = Prop("string", "只查询某个角色记录的内容，可选。");
  query.properties["limit"] = Prop("integer", "返回条数，默认 20，最大 100。");
  query.properties["offset"] = Prop("integer", "分页偏移，从 0 开始。");
  out.push_back(std::move(query));

  ToolDefinition update{.name = "memory_update",
                        .description = "按记忆 ID 更新当前用户的一条记忆。只传需要修改的字段；修改正文后 #标签 会自动重新提取。",
                        .required = {"id"}};
  update.properties["id"] = Prop("integer", "memory_query 返回的记忆 ID。");
  update.properties["content"] = Prop("string", "新的正文，可选。");
  update.properties["memory_date"] = Prop("string", "新的日期时间 YYYY-MM-DD HH:mm，可选。");
  update.properties["entry_type"] = EnumProp({"note", "reminder"}, "新的类型；reminder 表示提醒或待办。");
  update.properties["reminder_at"] = Prop("string", "新的提醒/待办时间；传空字符串可清除。");
  update.properties["status"] = EnumProp({"pending", "confirmed"}, "新的状态：pending 未确认，confirmed 已确认；可选。");
  out.push_back(std::move(update));
  return out;
}

// Names must match those in ToolDefinitions; any other name is refused with a message that repeats
// it.
Result<std::string> ToolCall(const Service& service, std::string_view name, const Json& arguments,
                             const model::Session& session) {
  if (name == "memory_query") return Query(service, arguments, session);
  if (name == "memory_record") return Record(service, arguments, session);
  if (name == "memory_update") return Update(service, arguments, session);
  return Refuse(fmt::format("未知记忆工具: {}", name));
}

std::string RenderEntry(const Json& view) { return Indented(view); }

// Shows entries from the start of the page until their text passes kQueryResultBytes, then only
// counts the rest. What is shown is thus an unbroken run, and the next offset is simply offset
// plus the number shown.
std::string RenderList(const Json& items, int64_t total, int64_t offset) {
  Json list = Json::array();
  size_t bytes = 0;
  int64_t left_out = 0;
  for (const auto& item : items) {
    // The size is tested before an entry is added, so the one that crosses the limit is still
    // shown whole. A first entry larger than the limit gets through as well, and paging moves
    // forward.
    if (left_out > 0 || (!list.empty() && bytes > kQueryResultBytes)) {
      ++left_out;
      continue;
    }
    // Attachments are cut down to name and address to save room; an entry without any gets an
    // empty list.
    Json brief = Json::array();
    if (item.contains("attachments"))
      for (const auto& a : item["attachments"]) brief.push_back(Json{{"file_name", a.value("file_name", "")}, {"file_url", a.value("file_url", "")}});
    Json entry = item;
    entry.erase("attachments");
    // content_length marks an entry whose content was cut, and the marker makes that visible to
    // the model. Such an entry must hold its content as a string.
    if (entry.contains("content_length")) entry["content"] = entry["content"].get<std::string>() + std::string(kCutMarker);
    entry["attachments"] = std::move(brief);
    // Measures the entry as it will be shown, after the cuts. The deeper indentation inside the
    // final list isn't counted, so the limit is approximate.
    bytes += Indented(entry).size();
    list.push_back(std::move(entry));
  }
  Json out{{"items", std::move(list)}, {"total", total}};
  if (left_out > 0) {
    // Counts through out because list has been moved from. With offset 20 and 8 of 20 entries
    // shown, 12 are left out and the next offset is 28.
    const int64_t next = offset + static_cast<int64_t>(out["items"].size());
    out["note"] = fmt::format("结果超过 {} KiB，省略了本页后 {} 条记忆；用 offset={} 继续查询。", kQueryResultBytes >> 10,
                              left_out, next);
  }
  return Indented(out);
}

// List elements are taken as they are, so ["a,b"] stays one tag, while the string "#work, home"
// splits into "#work" and "home". A leading "#" is kept here, and other kinds of value give no
// tags.
std::vector<std::string> ParseTagsArgument(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& e : value)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (value.is_string()) {
    std::string piece;
    for (char c : value.get<std::string>()) {
      // Separators are ASCII only, so no byte inside a multi-byte UTF-8 character can match and
      // tags in other scripts stay whole.
      if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        if (!piece.empty()) out.push_back(std::move(piece));
        // A moved-from string has an unspecified value, so it is cleared before the next piece is
        // collected.
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    // The last piece has no separator after it and would be lost without this.
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace orv::agent::memory
