/*
 * Builds the Feishu tool definitions given to the model and the module table that helps to find
 * them. Three lists are written by hand; the catalogue is read from a JSON text, with a built-in
 * table taking over when that yields no tool. Parsed entries get their schemas normalised, then
 * both sources pass through deduplication, which also settles token types. Each list is built on
 * first use in a function-local static, so references into it stay valid, while the functions that
 * combine lists return copies their callers may change.
 */
#include "modules/agent/feishuapi/catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "modules/agent/feishuapi/values.h"
#include "platform/core/strings.h"

namespace orv::agent::feishuapi {

namespace {

// Shared by all identity properties, so the model reads one rule everywhere: auto prefers the app
// identity where the endpoint supports it, app forces tenant_access_token, and user acts with the
// current user's authorisation.
constexpr const char* kIdentityDescription =
    "调用身份。默认 auto：接口支持时优先使用应用身份；app 强制使用 tenant_access_token；user 使用当前飞书用户授权。";
constexpr const char* kUserFlagPreferApp = "是否使用当前飞书用户身份。默认 false，优先使用应用身份；仅在明确访问用户私有资源时开启。";
// Differs from the text above only in not saying that the app identity is preferred.
// NormalizeSchema puts the longer text on all three flag names, so the shorter one remains only in
// schemas that do not pass through it.
constexpr const char* kUserFlag = "是否使用当前飞书用户身份。默认 false；仅在明确访问用户私有资源时开启。";

// Gives a property nothing but a type and a description. An "object" made this way accepts any
// members, which suits path, query and body arguments whose fields depend on the endpoint.
Json Prop(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

Json IdentityProperty() {
  return {{"type", "string"}, {"enum", {"auto", "app", "user"}}, {"description", kIdentityDescription}};
}

// An object schema with exactly these properties.
Json ObjectSchema(Json properties, std::vector<std::string> required) {
  // With additionalProperties false, an argument not listed is invalid, so each accepted spelling
  // needs its own property. An empty required list stays an empty array.
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", Json(std::move(required))},
          {"additionalProperties", false}};
}

// Makes a tool without an endpoint of its own: method and path stay empty, and token types are
// empty unless given. Designated initialisers must follow the order in which ToolDefinition
// declares its fields.
ToolDefinition Fixed(std::string name, std::string module, std::string description, Json schema,
                     std::vector<std::string> token_types = {}) {
  return {.name = std::move(name),
          .module = std::move(module),
          .description = std::move(description),
          .method = "",
          .path = "",
          .token_types = std::move(token_types),
          .input_schema = std::move(schema)};
}

// These tools let the model reach the whole catalogue through a few functions: find a module or
// search, read one tool's documentation, then call it by name.
std::vector<ToolDefinition> MakeMetaTools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(Fixed("lark_list_modules", "openapi", "列出当前已内置的飞书 OpenAPI 工具模块。",
                        ObjectSchema({{"search", Prop("string", "可选，按模块名或说明过滤。")}}, {})));
  // The default of 20 and maximum of 100 told to the model agree with the bounds in
  // ListModuleAPIs, so change both together. The same goes for the limit of lark_search_apis and
  // SearchAPIs.
  tools.push_back(Fixed("lark_list_module_apis", "openapi",
                        "列出指定飞书模块下的 API。search 只在当前模块内过滤；不确定模块时用 lark_search_apis。",
                        ObjectSchema({{"module", Prop("string", "模块名，例如 sheets、bitable、docx、im。")},
                                      {"page", Prop("integer", "页码，默认 1。")},
                                      {"page_size", Prop("integer", "每页数量，默认 20，最大 100。")},
                                      {"search", Prop("string", "可选，按名称或说明过滤。")}},
                                     {"module"})));
  tools.push_back(Fixed("lark_search_apis", "openapi", "按关键词搜索飞书 API 工具。适合不知道具体模块或工具名时先定位接口。",
                        ObjectSchema({{"keyword", Prop("string", "关键词，可以是中文说明、英文资源名或工具名片段。")},
                                      {"module", Prop("string", "可选模块过滤。")},
                                      {"limit", Prop("integer", "最多返回数量，默认 20。")}},
                                     {"keyword"})));
  tools.push_back(Fixed("lark_get_api_documentation", "openapi", "查看指定飞书 API 工具的调用文档、HTTP 方法、路径和参数结构。",
                        ObjectSchema({{"name", Prop("string", "工具名，例如 lark_sheets_values_update。")}}, {"name"})));
  // Nothing is marked required, because either api_name alone or method with path will do, and a
  // plain required list cannot express that choice. The descriptions state it instead. Here path
  // is the URL path and path_params holds its values, whereas in GenericCallSchema path is the
  // object of values.
  tools.push_back(Fixed(
      "lark_call_openapi", "openapi",
      "调用指定飞书 OpenAPI。优先传 api_name 使用内置工具定义；复杂或暂未内置的接口可以直接传 method/path。",
      ObjectSchema({{"api_name", Prop("string", "可选，内置工具名。填写后 method/path 可省略。")},
                    {"method", Prop("string", "HTTP 方法，api_name 未填写时必填。")},
                    {"path", Prop("string", "OpenAPI 路径，例如 /open-apis/sheets/v3/spreadsheets。api_name 未填写时必填。")},
                    {"path_params", Prop("object", "path 参数。API path 中的 :xxx 或 {xxx} 都放这里。")},
                    {"query", Prop("object", "query 参数。")},
                    {"body", Prop("object", "JSON 请求体。")},
                    {"data", Prop("object", "JSON 请求体，兼容旧版工具参数名。")},
                    {"identity", IdentityProperty()},
                    {"use_user_token", Prop("boolean", kUserFlagPreferApp)},
                    {"use_uat", Prop("boolean", kUserFlag)},
                    {"useUAT", Prop("boolean", kUserFlag)}},
                   {})));
  return tools;
}

// Document helpers that take a document_id and plain content, sparing the model the block
// structures of the docx endpoints, plus one tool that asks the user to authorise.
std::vector<ToolDefinition> MakeHelperTools() {
  const char* kDocumentId = "飞书 docx 文档 ID/token。";
  const char* kIndex = "可选。插入到根节点子块的指定位置；不传则由飞书追加。";
  // The same pair that NormalizeTokenTypes gives to docx paths. It is spelled out because helpers
  // have no path and do not pass through DedupeTools.
  const std::vector<std::string> both = {"tenant", "user"};
  std::vector<ToolDefinition> tools;
  // Heading levels are 1 to 9, with 0 or no value meaning body text. Without an index the position
  // is left to Feishu, which appends.
  tools.push_back(Fixed(
      "lark_docx_append_text", "docx",
      "【优先使用】向飞书云文档末尾或指定位置追加纯文本/标题。默认优先使用应用身份，也可通过 identity=user 使用当前飞书用户身份。",
      ObjectSchema({{"document_id", Prop("string", kDocumentId)},
                    {"text", Prop("string", "要追加的文本。普通正文可包含多个段落。")},
                    {"heading_level", Prop("integer", "可选。1-9 表示标题；不传或 0 表示普通正文。")},
                    {"index", Prop("integer", kIndex)},
                    {"identity", IdentityProperty()}},
                   {"document_id", "text"}),
      both));
  // Takes no heading_level, unlike the plain text tool, since the Markdown itself marks its
  // headings.
  tools.push_back(Fixed(
      "lark_docx_append_markdown", "docx",
      "【优先使用】把 Markdown 转成飞书 docx 标题/正文块并追加到文档。默认优先使用应用身份，也可通过 identity=user 使用当前飞书用户身份。",
      ObjectSchema({{"document_id", Prop("string", kDocumentId)},
                    {"markdown", Prop("string", "要追加的 Markdown 内容。")},
                    {"index", Prop("integer", kIndex)},
                    {"identity", IdentityProperty()}},
                   {"document_id", "markdown"}),
      both));
  // The description warns that the document is rewritten as plain text blocks, so the model can
  // weigh the loss of formatting before it chooses this tool.
  tools.push_back(Fixed("lark_docx_replace_text", "docx",
                        "【优先使用】在飞书云文档纯文本内容中查找并替换。注意：会将文档重写为普通文本块。",
                        ObjectSchema({{"document_id", Prop("string", kDocumentId)},
                                      {"old_text", Prop("string", "要查找的原文本。")},
                                      {"new_text", Prop("string", "替换后的文本。")},
                                      {"identity", IdentityProperty()}},
                                     {"document_id", "old_text", "new_text"}),
                        both));
  // Built by hand because Prop has no place for an enum. It is moved into the one schema that uses
  // it.
  Json format = {{"type", "string"}, {"enum", {"markdown", "text"}}, {"description", "内容格式，默认 markdown。"}};
  // This replaces what the document held, so the description tells the model to get confirmation
  // first; keep that sentence when rewording.
  tools.push_back(Fixed("lark_docx_clear_and_write", "docx",
                        "【优先使用】清空飞书云文档根节点下已有内容，然后写入新的 Markdown 或纯文本。会覆盖原内容，调用前必须确认。",
                        ObjectSchema({{"document_id", Prop("string", kDocumentId)},
                                      {"content", Prop("string", "要写入的新内容。")},
                                      {"format", std::move(format)},
                                      {"identity", IdentityProperty()}},
                                     {"document_id", "content"}),
                        both));
  // heading_text may be just part of a title, so several headings can match. heading_level narrows
  // them and occurrence, counted from 1, picks one: with 计划 and 计划二 in that order, the text 计划 and
  // occurrence 2 mean the second.
  tools.push_back(Fixed("lark_docx_delete_section_by_heading", "docx",
                        "【优先使用】按标题删除飞书云文档中的一个章节，比手动计算 batch_delete 索引更安全。",
                        ObjectSchema({{"document_id", Prop("string", kDocumentId)},
                                      {"heading_text", Prop("string", "要删除的章节标题文本，可为标题中的一部分。")},
                                      {"heading_level", Prop("integer", "可选。标题级别 1-9；不传则匹配任意标题级别。")},
                                      {"occurrence", Prop("integer", "可选。第几个匹配标题，默认 1。")},
                                      {"parent_block_id", Prop("string", "可选。父块 ID；不传则使用文档根节点。")},
                                      {"identity", IdentityProperty()}},
                                     {"document_id", "heading_text"}),
                        both));
  // Offers no identity choice and declares no token types, as it is meant for the moment when the
  // user's token is missing, expired or refused.
  tools.push_back(Fixed("lark_send_auth_card", "auth",
                        "提示当前飞书用户完成授权。当 user_access_token 缺失或过期、或调用用户身份 API 失败时使用。",
                        ObjectSchema({{"title", Prop("string", "授权提示标题，可选。")},
                                      {"message", Prop("string", "授权说明，可选。")}},
                                     {})));
  return tools;
}

// None of these tools takes a recipient: the text, card and post descriptions say the message goes
// to the conversation the request came from.
std::vector<ToolDefinition> MakeMessagingTools() {
  const char* kPath = "工作区相对路径，或已授权目录中的绝对路径。";
  // Tells the model that its final reply is sent by the system anyway, so that it does not send
  // the same answer twice. It is appended to the text, Markdown and post tools, not to the image
  // and file tools.
  const char* kAutoReply = "普通最终回复由系统自动发送，只有用户明确要求额外发送消息时才调用。";
  std::vector<ToolDefinition> tools;
  // The std::string around the first literal is needed, because two C strings cannot be joined
  // with +.
  tools.push_back(Fixed("send_feishu_text", "im",
                        std::string("发送飞书文本消息给当前对话来源。适合发送简短通知或额外说明。") + kAutoReply,
                        ObjectSchema({{"text", Prop("string", "要发送的文本内容。")}}, {"text"})));
  tools.push_back(Fixed("send_feishu_markdown", "im",
                        std::string("发送飞书 Markdown 卡片给当前对话来源。适合发送结构化内容、列表、表格或报告。") + kAutoReply,
                        ObjectSchema({{"markdown", Prop("string", "要发送的 Markdown 内容。")}}, {"markdown"})));
  tools.push_back(Fixed("send_feishu_post", "im",
                        std::string("发送飞书富文本 post 消息给当前对话来源。适合发送标题和多行正文，换行会按段落保留。") + kAutoReply,
                        ObjectSchema({{"title", Prop("string", "消息标题。")},
                                      {"content", Prop("string", "消息正文，纯文本，换行会自动分段。")}},
                                     {"title", "content"})));
  tools.push_back(Fixed("send_feishu_image", "im", "上传并发送工作区内图片到飞书。path 使用工作区相对路径，或已授权目录路径。",
                        ObjectSchema({{"path", Prop("string", kPath)}}, {"path"})));
  // The accepted file types stand only in the description, not in an enum, so the schema itself
  // lets any string through.
  tools.push_back(Fixed("send_feishu_file", "im", "上传并发送工作区内文件到飞书。path 使用工作区相对路径，或已授权目录路径。",
                        ObjectSchema({{"path", Prop("string", kPath)},
                                      {"file_type", Prop("string", "飞书文件类型，可选 stream/pdf/doc/xls/ppt/opus/mp4。")}},
                                     {"path"})));
  return tools;
}

// The static is initialised once, on the first call, even if several threads arrive together. The
// same holds for the other lists kept this way.
const std::vector<ToolDefinition>& MetaTools() {
  static const std::vector<ToolDefinition> tools = MakeMetaTools();
  return tools;
}
const std::vector<ToolDefinition>& HelperTools() {
  static const std::vector<ToolDefinition> tools = MakeHelperTools();
  return tools;
}
const std::vector<ToolDefinition>& MessagingTools() {
  static const std::vector<ToolDefinition> tools = MakeMessagingTools();
  return tools;
}

// Uses plain C strings so that the table can be constexpr; FallbackTools turns the rows into
// ToolDefinition values with owned strings where the fields need them.
struct FallbackRow {
  const char* name;
  const char* module;
  const char* method;
  const char* path;
  const char* description;
};

// Used only when the embedded catalogue yields no tool: the sheets and bitable entries.
constexpr FallbackRow kFallbackRows[] = {
      {"lark_sheets_spreadsheet_create", "sheets", "POST", "/open-apis/sheets/v3/spreadsheets", "创建电子表格。"},
      {"lark_sheets_spreadsheet_get", "sheets", "GET", "/open-apis/sheets/v3/spreadsheets/:spreadsheet_token", "获取电子表格的元数据。"},
      {"lark_sheets_spreadsheet_patch", "sheets", "PATCH", "/open-apis/sheets/v3/spreadsheets/:spreadsheet_token", "重命名或移动电子表格。"},
      {"lark_sheets_sheet_query", "sheets", "GET", "/open-apis/sheets/v3/spreadsheets/:spreadsheet_token/sheets/query", "列出电子表格中的工作表。"},
      {"lark_sheets_sheet_batch_update", "sheets", "POST", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/sheets_batch_update", "新增、复制、删除或更新工作表。"},
      {"lark_sheets_values_get", "sheets", "GET", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/values/:range", "读取指定单元格范围的值。"},
      {"lark_sheets_values_update", "sheets", "PUT", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/values", "写入指定单元格范围的值。"},
      {"lark_sheets_values_append", "sheets", "POST", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/values_append", "在数据之后追加行。"},
      {"lark_sheets_values_batch_update", "sheets", "POST", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/values_batch_update", "向多个范围写入值。"},
      {"lark_sheets_values_batch_clear", "sheets", "POST", "/open-apis/sheets/v3/spreadsheets/:spreadsheet_token/sheets/:sheet_id/values/batch_clear", "清空多个范围的内容。"},
      {"lark_sheets_find", "sheets", "POST", "/open-apis/sheets/v3/spreadsheets/:spreadsheet_token/sheets/:sheet_id/find", "查找匹配文本的单元格。"},
      {"lark_sheets_replace", "sheets", "POST", "/open-apis/sheets/v3/spreadsheets/:spreadsheet_token/sheets/:sheet_id/replace", "查找并替换单元格内容。"},
      {"lark_sheets_style_update", "sheets", "PUT", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/style", "设置一个范围的单元格样式。"},
      {"lark_sheets_styles_batch_update", "sheets", "PUT", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/styles_batch_update", "批量设置多个范围的单元格样式。"},
      {"lark_sheets_cells_merge", "sheets", "POST", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/merge_cells", "合并单元格。"},
      {"lark_sheets_cells_unmerge", "sheets", "POST", "/open-apis/sheets/v2/spreadsheets/:spreadsheet_token/unmerge_cells", "拆分已合并的单元格。"},
      {"lark_bitable_base_create", "bitable", "POST", "/open-apis/base/v3/bases", "新建多维表格。"},
      {"lark_bitable_base_get", "bitable", "GET", "/open-apis/base/v3/bases/:base_token", "获取多维表格的元数据。"},
      {"lark_bitable_base_copy", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/copy", "复制整个多维表格。"},
      {"lark_bitable_base_update", "bitable", "PUT", "/open-apis/bitable/v1/apps/:base_token", "更新多维表格名称或高级权限开关。"},
      {"lark_bitable_table_list", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables", "列出多维表格中的数据表。"},
      {"lark_bitable_table_get", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id", "获取一张数据表的信息。"},
      {"lark_bitable_table_create", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables", "新建数据表，可同时定义字段。"},
      {"lark_bitable_table_update", "bitable", "PATCH", "/open-apis/base/v3/bases/:base_token/tables/:table_id", "重命名数据表。"},
      {"lark_bitable_table_delete", "bitable", "DELETE", "/open-apis/base/v3/bases/:base_token/tables/:table_id", "删除数据表。"},
      {"lark_bitable_field_list", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/fields", "列出数据表的字段。"},
      {"lark_bitable_field_get", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/fields/:field_id", "获取一个字段的定义。"},
      {"lark_bitable_field_create", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/fields", "新建字段。"},
      {"lark_bitable_field_update", "bitable", "PUT", "/open-apis/base/v3/bases/:base_token/tables/:table_id/fields/:field_id", "更新字段。PUT 语义通常按目标完整状态提交。"},
      {"lark_bitable_field_delete", "bitable", "DELETE", "/open-apis/base/v3/bases/:base_token/tables/:table_id/fields/:field_id", "删除字段。"},
      {"lark_bitable_field_search_options", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/fields/:field_id/options", "搜索单选、多选字段的选项。"},
      {"lark_bitable_record_list", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records", "列出记录。复杂筛选优先用 lark_bitable_record_search。"},
      {"lark_bitable_record_get", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/:record_id", "获取一条记录。"},
      {"lark_bitable_record_search", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/search", "按筛选条件和排序搜索记录。"},
      {"lark_bitable_record_create", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records", "新增一条记录。"},
      {"lark_bitable_record_update", "bitable", "PATCH", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/:record_id", "更新一条记录。"},
      {"lark_bitable_record_batch_create", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/batch_create", "批量新增记录，使用 fields 与 rows 的列式结构。"},
      {"lark_bitable_record_batch_update", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/batch_update", "批量更新记录。每行要写不同值时，传 records 分别指定 record_id 和 fields。"},
      {"lark_bitable_record_batch_get", "bitable", "POST", "/open-apis/bitable/v1/apps/:app_token/tables/:table_id/records/batch_get", "按记录 ID 列表批量获取记录。"},
      {"lark_bitable_record_delete", "bitable", "DELETE", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/:record_id", "删除一条记录。"},
      {"lark_bitable_record_batch_delete", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/batch_delete", "按记录 ID 列表批量删除记录。"},
      {"lark_bitable_record_share_link_create", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/records/share_links/batch", "为记录生成分享链接。"},
      {"lark_bitable_record_history_list", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/record_history", "列出一条记录的修改历史。table_id 和 record_id 放在 query 中。"},
      {"lark_bitable_view_list", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views", "列出数据表的视图。"},
      {"lark_bitable_view_get", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id", "获取一个视图。"},
      {"lark_bitable_view_create", "bitable", "POST", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views", "新建视图。"},
      {"lark_bitable_view_update", "bitable", "PATCH", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id", "重命名或更新视图。"},
      {"lark_bitable_view_delete", "bitable", "DELETE", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id", "删除视图。"},
      {"lark_bitable_view_filter_get", "bitable", "GET", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id/filter", "读取视图的筛选条件。"},
      {"lark_bitable_view_filter_set", "bitable", "PUT", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id/filter", "设置视图的筛选条件（整体替换）。"},
      {"lark_bitable_view_sort_set", "bitable", "PUT", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id/sort", "设置视图的排序（整体替换）。"},
      {"lark_bitable_view_group_set", "bitable", "PUT", "/open-apis/base/v3/bases/:base_token/tables/:table_id/views/:view_id/group", "设置视图的分组（整体替换）。"},
};

// Starts with a blank because it is appended directly to the description from the catalogue. It
// steers the model away from block style updates for bold, italic or underline.
constexpr std::string_view kBlockUpdateNote =
    " update_text_style 仅用于对齐、折叠、语言等块级样式；粗体、斜体、下划线等行内样式请使用 update_text_elements，并传完整 "
    "text_element_style。";

// Tolerates bad data: anything but an array gives an empty list, and items that are not strings
// are dropped, so ["tenant", 1, "user"] becomes tenant and user.
std::vector<std::string> StringList(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// The entries of a catalogue text, in order; empty when the text is not a JSON array.
std::vector<ToolDefinition> GeneratedCatalogTools(std::string_view text) {
  std::vector<ToolDefinition> tools;
  if (text.empty()) return tools;
  auto decoded = json::Parse(text);
  // Unreadable JSON and JSON of another shape give the same empty list as an empty text, which
  // LoadCatalog takes as its cue to use the fallback rows.
  if (!decoded || !decoded->is_array()) return tools;
  for (auto& entry : *decoded) {
    // A bad entry is skipped alone and the rest are kept. The name is the one field an entry
    // cannot do without, since tools are looked up and deduplicated by it.
    if (!entry.is_object()) continue;
    ToolDefinition tool;
    tool.name = json::GetString(entry, "name");
    if (tool.name.empty()) continue;
    tool.module = json::GetString(entry, "module");
    tool.description = json::GetString(entry, "description");
    if (tool.name == "lark_docx_block_update") tool.description.append(kBlockUpdateNote);
    // Brings the method to one case, so a catalogue that says "get" yields the same GET as the
    // fallback rows.
    tool.method = UpperASCII(json::GetString(entry, "method"));
    tool.path = json::GetString(entry, "path");
    if (auto it = entry.find("token_types"); it != entry.end()) tool.token_types = StringList(*it);
    // The end check must come before is_null, which would otherwise read through the end iterator.
    // A missing or null schema becomes the generic one; any other value is moved out of the entry,
    // and NormalizeSchema turns a non-object into an empty object.
    auto schema = entry.find("input_schema");
    tool.input_schema =
        NormalizeSchema(schema == entry.end() || schema->is_null() ? GenericCallSchema() : std::move(*schema));
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::vector<ToolDefinition> FallbackTools() {
  std::vector<ToolDefinition> tools;
  // Built once and copied into each row, as the rows carry no parameter details of their own.
  const Json schema = GenericCallSchema();
  // Token types can stay empty here: the rows' paths lie under sheets, base or bitable, so
  // DedupeTools gives each of them tenant and user.
  for (const auto& row : kFallbackRows)
    tools.push_back({.name = row.name,
                     .module = row.module,
                     .description = row.description,
                     .method = row.method,
                     .path = row.path,
                     .token_types = {},
                     .input_schema = schema});
  return tools;
}

// Keeps the first tool of each name and the original order, so for A, B, A the result is the first
// A and then B. Both sources run through here, which makes it the one place where token types are
// settled.
std::vector<ToolDefinition> DedupeTools(std::vector<ToolDefinition> tools) {
  std::vector<ToolDefinition> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& tool : tools) {
    // insert copies the name into the set and reports false for one already there. The tool itself
    // is moved only afterwards, so its name is still intact at this point.
    if (tool.name.empty() || !seen.insert(tool.name).second) continue;
    tool.token_types = NormalizeTokenTypes(tool.path, std::move(tool.token_types));
    kept.push_back(std::move(tool));
  }
  return kept;
}

}  // namespace

// Serves endpoints without a schema of their own by splitting a call into path, query and body
// values. No field is required, because what an endpoint needs is not known here.
Json GenericCallSchema() {
  return ObjectSchema(
      {{"path", Prop("object", "path 参数。API path 中的 :xxx 或 {xxx} 都放这里。")},
       {"query", Prop("object", "query 参数。数组会按同名参数重复传递。")},
       {"body", Prop("object", "JSON 请求体。是否需要以及字段结构以具体接口文档为准；部分 DELETE 接口也必须传 body。")},
       {"data", Prop("object", "JSON 请求体，兼容旧版工具参数名。body 和 data 二选一。")},
       {"identity", IdentityProperty()},
       {"use_uat", Prop("boolean", kUserFlagPreferApp)},
       {"useUAT", Prop("boolean", kUserFlag)},
       {"use_user_token", Prop("boolean", kUserFlagPreferApp)}},
      {});
}

// Makes sure that a catalogue schema accepts the arguments shared by all calls. Without these
// properties, a schema with additionalProperties false would refuse identity or a user flag.
// Running it again on its own result changes nothing.
Json NormalizeSchema(Json schema) {
  if (!schema.is_object()) schema = Json::object();
  auto it = schema.find("properties");
  // A missing or malformed properties member is replaced by an empty object. The iterator is then
  // fetched again, because it may have been the end iterator, and the reference below needs a real
  // element.
  if (it == schema.end() || !it->is_object()) {
    schema["properties"] = Json::object();
    it = schema.find("properties");
  }
  Json& properties = *it;
  // body and data are two names for the request body, so a schema that describes one gets the same
  // description under the other. If both exist each keeps its own, and if neither does none is
  // invented.
  if (!properties.contains("body") && properties.contains("data")) properties["body"] = properties["data"];
  if (!properties.contains("data") && properties.contains("body")) properties["data"] = properties["body"];
  const Json flag = Prop("boolean", kUserFlagPreferApp);
  // These four properties are overwritten even when the catalogue defines them, so their meaning
  // is uniform across tools. They are not added to required.
  properties["use_user_token"] = flag;
  properties["use_uat"] = flag;
  properties["useUAT"] = flag;
  properties["identity"] = IdentityProperty();
  return schema;
}

// For these four path families the declared list is ignored: a docx path declared with only
// "tenant" still gets both types. Other paths, such as /open-apis/im/, keep their list, even an
// empty one. The closing slash in each prefix stops it from matching a longer family name.
std::vector<std::string> NormalizeTokenTypes(std::string_view path, std::vector<std::string> declared) {
  for (std::string_view prefix : {"/open-apis/base/", "/open-apis/bitable/", "/open-apis/docx/", "/open-apis/sheets/"})
    if (path.starts_with(prefix)) return {"tenant", "user"};
  return declared;
}

std::vector<ToolDefinition> LoadCatalog(std::string_view text) {
  auto generated = GeneratedCatalogTools(text);
  // The fallback replaces the catalogue as a whole and is not merged with it: a single usable
  // entry in the text is enough to leave the built-in rows out.
  return DedupeTools(generated.empty() ? FallbackTools() : std::move(generated));
}

// Browse results and searches hold pointers into this list while they work, which is possible
// because it is built once and handed out as const.
const std::vector<ToolDefinition>& CatalogItems() {
  static const std::vector<ToolDefinition> items = LoadCatalog(EmbeddedCatalogText());
  return items;
}

// Starts from a copy, since the static lists behind it are shared. Catalogue tools are left out
// and remain reachable through lark_call_openapi.
std::vector<ToolDefinition> RuntimeTools() {
  std::vector<ToolDefinition> tools = MetaTools();
  tools.insert(tools.end(), HelperTools().begin(), HelperTools().end());
  return tools;
}

std::vector<ToolDefinition> FeishuRuntimeTools() {
  std::vector<ToolDefinition> tools = MessagingTools();
  // Moving is fine here because RuntimeTools returns a fresh vector, which the loop keeps alive
  // until it ends; the static lists are not touched.
  for (auto& tool : RuntimeTools()) tools.push_back(std::move(tool));
  return tools;
}

// Covers the meta, helper and catalogue tools, the same three lists FindTool searches. The
// messaging tools are not part of it.
std::vector<ToolDefinition> AllTools() {
  std::vector<ToolDefinition> tools = RuntimeTools();
  tools.insert(tools.end(), CatalogItems().begin(), CatalogItems().end());
  return tools;
}

// Matches the exact name, case included, and the first list to hold it wins, so a meta or helper
// tool takes precedence over a catalogue entry of the same name. The result is a copy. Messaging
// tools are not found this way.
std::optional<ToolDefinition> FindTool(std::string_view name) {
  for (const auto* list : {&MetaTools(), &HelperTools(), &CatalogItems()})
    for (const auto& tool : *list)
      if (tool.name == name) return tool;
  return std::nullopt;
}

// The first text of each row must equal the module value of its tools, or name and aliases will
// not reach them. Aliases also act as search words, and overlaps have effects: searching 多维表格
// brings in bitable with all its aliases, but also sheets, because 表格 is contained in it. Row
// order affects the order of search terms, not that of ListModules.
const std::vector<ModuleInfo>& Modules() {
  static const std::vector<ModuleInfo> modules = {
      {"approval", "飞书审批", {"审批", "approval"}},
      {"bitable", "飞书多维表格",
       {"多维表格", "数据表", "记录", "字段", "视图", "base", "bitable", "record", "field", "table", "view"}},
      {"bitable_advanced", "飞书多维表格高级能力",
       {"多维表格高级", "仪表盘", "表单", "权限", "角色", "工作流", "dashboard", "form", "role", "workflow"}},
      {"calendar", "飞书日历", {"日历", "会议", "日程", "calendar", "event"}},
      {"contact", "飞书通讯录", {"通讯录", "联系人", "用户", "部门", "contact", "user", "department"}},
      {"docx", "飞书新版云文档", {"云文档", "文档", "docx", "document", "block"}},
      {"drive", "飞书云空间", {"云空间", "文件", "文件夹", "上传", "下载", "drive", "file", "folder"}},
      {"im", "飞书即时通讯", {"消息", "群聊", "聊天", "会话", "im", "message", "chat"}},
      {"sheets", "飞书电子表格",
       {"电子表格", "表格", "工作表", "单元格", "sheet", "sheets", "spreadsheet", "spreadsheets", "cell", "range"}},
      {"task", "飞书任务", {"任务", "task"}},
      {"tasklist", "飞书任务清单", {"任务清单", "tasklist"}},
      {"wiki", "飞书知识库", {"知识库", "wiki"}},
  };
  return modules;
}

// Returns a pointer into the static table, so it stays valid and must not be freed. Callers have
// to handle null: "openapi" and "auth", used by tools above, have no row.
const ModuleInfo* FindModule(std::string_view key) {
  for (const auto& module : Modules())
    if (module.key == key) return &module;
  return nullptr;
}

}  // namespace orv::agent::feishuapi
