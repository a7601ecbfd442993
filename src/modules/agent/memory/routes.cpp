/*
 * Answers the HTTP requests for memory entries. RegisterRoutes binds each path to a handler, which
 * reads the query, path or body, calls a Service built for that request and shapes the JSON
 * answer. Input is treated by its place: a malformed query integer falls back to a default, a
 * malformed path id becomes 0, and a malformed body is refused with 400. Refusals of the service
 * pass through As with the route's own status, except in Heatmap, which returns its error
 * unchanged.
 */
#include "modules/agent/memory/routes.h"

#include <charconv>
#include <limits>

#include "common/auth/request.h"
#include "common/database/store_failure.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/response/response.h"
#include "modules/agent/memory/answers.h"
#include "modules/agent/memory/core/local_time.h"
#include "modules/agent/memory/core/memory.h"

namespace orv::agent::memory {

namespace {

using ::orv::contract::Access;
using ::orv::contract::FormField;
using ::orv::contract::ModuleContext;
using identity::User;

// RegisterRoutes writes the same text out again in RefusesBodyWith for POST and PATCH, so change
// them together or the description no longer matches the answer.
constexpr std::string_view kBadRequestBody = "请求参数格式错误";

// The first value of a query key as a decimal integer (sign allowed), else fallback.
int64_t IntQuery(const http::Request& r, std::string_view key, int64_t fallback) {
  if (!r.HasQuery(key)) return fallback;
  std::string text = r.Query(key);
  std::string_view digits = text;
  // std::from_chars accepts a minus sign but no plus, so a leading plus is taken off by hand: "+5"
  // gives 5.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be one number: "12a" stops at the "a" and falls back, as does a value too
  // large for 64 bits. "+-5" needs its own test because taking off the plus leaves a valid "-5".
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || text.starts_with("+-"))
    return fallback;
  return n;
}

// Plain comparisons do not depend on the locale and, unlike std::isspace, accept the negative char
// values that UTF-8 bytes can have.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Every "tag" value; without any, the first "tags" value split at commas and white space.
std::vector<std::string> QueryTags(const http::Request& r) {
  auto tags = r.QueryValues("tag");
  // Values of "tag" are used as sent, without splitting, so tag=a,b asks for the single tag "a,b".
  // The "tags" key is then ignored.
  if (!tags.empty()) return tags;
  std::vector<std::string> out;
  std::string current;
  for (char c : r.Query("tags")) {
    if (c != ',' && !IsSpace(c)) {
      current += c;
      continue;
    }
    // Runs of separators add nothing: "a, b" gives "a" and "b", with no empty tag between the
    // comma and the blank.
    if (!current.empty()) out.push_back(std::move(current));
    // A moved-from string has no specified content, so it is cleared before the next tag is
    // collected.
    current.clear();
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A body that cannot be parsed and one that does not decode into Body get the same 400 text; the
// detail of the error is dropped.
template <class Body>
Result<Body> ReadBody(const http::Request& r) {
  auto parsed = auth::ParseBody(r);
  Body body;
  if (!parsed || !handler::Decode(*parsed, body)) return Fail(response::BadRequest(std::string(kBadRequestBody)));
  return body;
}

// The service's refusal, answered with the status this route gives its refusals; a failure of
// the store is the server's (503 or 500), never the client's.
Error As(int status, const Error& e) { return database::RefusalOrStoreFailure(status, e); }

// Filters go to the service as text. Only a missing or malformed limit becomes 100 here; a number
// such as 0 or -5 is passed on for the service to deal with.
Result<Json> List(const ModuleContext& ctx, http::Request& r, const User& user) {
  ListQuery q{.query = r.Query("query"),
              .start_date = r.Query("start_date"),
              .end_date = r.Query("end_date"),
              .reminder_start_date = r.Query("reminder_start_date"),
              .reminder_end_date = r.Query("reminder_end_date"),
              .entry_type = r.Query("entry_type"),
              .status = r.Query("status"),
              .tags = QueryTags(r),
              .role_id = r.Query("role_id"),
              .limit = IntQuery(r, "limit", 100),
              .offset = IntQuery(r, "offset", 0)};
  auto page = Service(ctx).List(user.id, q);
  if (!page) return Fail(As(400, page.error()));
  return Json{{"items", std::move(page->items)}, {"total", page->total}};
}

// Writes its own answer, unlike the handlers that return a Result, because success is answered
// with 201.
void Create(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r, const User& user) {
  auto body = ReadBody<CreateBody>(r);
  if (!body) return response::WriteError(w, body.error());
  // The source is fixed here as "manual" and not read from the body.
  auto entry = Service(ctx).Create(user.id, {.content = body->content,
                                             .memory_date = body->memory_date,
                                             .reminder_at = body->reminder_at,
                                             .entry_type = body->entry_type,
                                             .source = "manual"});
  if (!entry) return response::WriteError(w, As(400, entry.error()));
  response::WriteJSON(w, 201, *entry);
}

Result<Json> Heatmap(const ModuleContext& ctx, http::Request& r, const User& user) {
  // The default is the year of the local calendar, which can differ from the UTC year around New
  // Year.
  const int64_t year = IntQuery(r, "year", LocalYear(Time::Now()));
  // A year the service would not take anyway stands for the current one there too.
  const bool fits = year >= std::numeric_limits<int>::min() && year <= std::numeric_limits<int>::max();
  // A year such as 3000000000 does not fit an int, so 0 is passed instead of a narrowed value that
  // could name some other year.
  auto days = Service(ctx).Heatmap(user.id, fits ? static_cast<int>(year) : 0);
  if (!days) return Fail(days.error());
  return Json{{"year", year}, {"days", std::move(*days)}};
}

// The body is read first, so a malformed one is refused before the path id is looked at. Refusals
// of the service get 400 here, where the two delete routes give 404.
Result<Json> Update(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto body = ReadBody<UpdateBody>(r);
  if (!body) return Fail(body.error());
  auto entry = Service(ctx).Update(user.id, PathId(r, "memory_id"),
                                   {.content = body->content,
                                    .memory_date = body->memory_date,
                                    .reminder_at = body->reminder_at,
                                    .entry_type = body->entry_type,
                                    .status = body->status});
  if (!entry) return Fail(As(400, entry.error()));
  return std::move(*entry);
}

Result<Json> Delete(const ModuleContext& ctx, http::Request& r, const User& user) {
  if (auto done = Service(ctx).Delete(user.id, PathId(r, "memory_id")); !done) return Fail(As(404, done.error()));
  return Json{{"success", true}};
}

// Both ids go to the service together with the user's; a malformed one arrives as 0.
Result<Json> DeleteAttachment(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto done = Service(ctx).DeleteAttachment(user.id, PathId(r, "memory_id"), PathId(r, "attachment_id"));
  if (!done) return Fail(As(404, done.error()));
  return Json{{"success", true}};
}

}  // namespace

int64_t PathId(const http::Request& r, const std::string& param) {
  const std::string text = r.Param(param);
  // Parsed as unsigned so that a minus sign is an error: "-5" gives 0, like "12x" and an empty
  // text.
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The upper bound keeps the cast below from turning negative: 9223372036854775808 fits uint64_t
  // but not int64_t, so it gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || n > std::numeric_limits<int64_t>::max()) return 0;
  return static_cast<int64_t>(n);
}

void RegisterRoutes(::orv::contract::Group g) {
  // The Query lines describe the keys that List reads itself; a new filter has to be added in both
  // places.
  g.Get("/memories", Access::kSignedIn, List)
      .Does("List", "The caller's memory entries, filtered by text, dates and kind")
      .Answers<EntryListAnswer>()
      .Query({"query", "string", false, "text in the content or in an attachment's file name"})
      .Query({"start_date", "string", false, "first day of the memory date, YYYY-MM-DD"})
      .Query({"end_date", "string", false, "last day of the memory date, YYYY-MM-DD"})
      .Query({"reminder_start_date", "string", false, "first day of the reminder, YYYY-MM-DD"})
      .Query({"reminder_end_date", "string", false, "last day of the reminder, YYYY-MM-DD"})
      .Query({"entry_type", "string", false, "note or reminder; empty or all for any"})
      .Query({"status", "string", false, "pending or active for open entries, confirmed or completed for done ones"})
      .Query({"tag", "string", false, "a tag the entries carry; repeatable, all must match"})
      .Query({"tags", "string", false, "tags separated by commas or spaces, when no tag is given"})
      .Query({"role_id", "string", false, "the role the entries were recorded for"})
      .Query({"limit", "integer", false, "1 to 500, else 100"})
      .Query({"offset", "integer", false, "entries to skip"});
  // Status(201) describes what Create writes with WriteJSON, so the two must agree.
  g.Post("/memories", Access::kSignedIn, Create)
      .Does("Create", "Records a memory entry")
      .Takes<CreateBody>().RefusesBodyWith("请求参数格式错误").Answers<EntryAnswer>().Status(201);
  // No GET route is registered for /memories/{memory_id}, so "heatmap" does not compete with an
  // entry id here.
  g.Get("/memories/heatmap", Access::kSignedIn, Heatmap)
      .Does("Heatmap", "How many memory entries each day of a year holds")
      .Answers<HeatmapAnswer>()
      .Query({"year", "integer", false, "the local calendar year; the current one when absent"});
  // The limits in these texts are description only. Upload enforces them through kMaxAttachments
  // and kUploadSizeLimit, so changing a limit means changing the text as well.
  g.Post("/memories/{memory_id}/attachments", Access::kSignedIn, UploadAttachments)
      .Does("UploadAttachments", "Attaches uploaded files to a memory entry")
      .TakesForm({{"files", FormField::kFiles, false, "at most 9 files, each at most 50 MiB, all checked before any "
                                                       "is stored"},
                  {"file", FormField::kFiles, false, "the files when \"files\" has none"}})
      .Answers<UploadAnswer>()
      .Status(201);
  g.Delete("/memories/{memory_id}/attachments/{attachment_id}", Access::kSignedIn, DeleteAttachment)
      .Does("DeleteAttachment", "Removes an attachment of a memory entry")
      .Answers<record::Success>();
  g.Patch("/memories/{memory_id}", Access::kSignedIn, Update)
      .Does("Update", "Changes a memory entry")
      .Takes<UpdateBody>().RefusesBodyWith("请求参数格式错误").Answers<EntryAnswer>();
  g.Delete("/memories/{memory_id}", Access::kSignedIn, Delete)
      .Does("Delete", "Deletes a memory entry with its attachments")
      .Answers<record::Success>();
}

}  // namespace orv::agent::memory
