/*
 * Serves the department records: paged list, tree, single read, create, update, delete, and import
 * routes with constant answers. A request body passes through ReadBody, whose binder also names
 * the columns that Create and Update write, so what is read and what is stored stay in step.
 * Records leave through ToResponse, with children attached only by BuildTree, which nests a flat,
 * already sorted list. Register ties the handlers to their paths and access levels.
 */
#include "modules/base/department/department.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/response/taken.h"
#include "common/handler/body.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"

namespace orv::base::department {

using contract::Access;
using contract::ModuleContext;
using model::Department;

namespace {

// Shared by Load and Get, so a missing department reads the same from the read and update routes.
constexpr std::string_view kNotFound = "部门不存在";

// The create and update body: all members (absent ones empty), is_active only when present.
struct Body {
  Department fields;
  // Kept apart from the fields so that "not sent" differs from false: Create takes an absent value
  // as true, Update leaves the stored value alone.
  std::optional<bool> is_active;
};

// The one list of client-settable members besides is_active. ReadBody fills them, and Create and
// Update take their column names from here, so a member added here is both read and written. Built
// once, on first use.
const handler::Binder<Department>& FieldsBinder() {
  using D = Department;
  static const auto b =
      handler::Binder<D>::Of(&D::name, &D::code, &D::description, &D::parent_id, &D::sort_order, &D::manager_id);
  return b;
}

// Fails on the first problem: an unreadable body, then a member the binder rejects, then an
// is_active that is not a boolean. An absent is_active is no error and leaves the optional empty.
Result<Body> ReadBody(const http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  Body b;
  if (auto ok = FieldsBinder().Apply(*body, b.fields); !ok) return Fail(ok.error());
  auto active = auth::BodyBool(*body, "is_active");
  if (!active) return Fail(handler::BadBody());
  b.is_active = *active;
  return b;
}

// What the create and update bodies carry, for the API document.
struct DepartmentBody {
  std::string name, code, description;
  std::optional<int64_t> parent_id;
  int64_t sort_order = 0;
  std::optional<int64_t> manager_id;
  std::optional<bool> is_active;
};
BOOST_DESCRIBE_STRUCT(DepartmentBody, (), (name, code, description, parent_id, sort_order, manager_id, is_active))
const db::RecordFields<DepartmentBody>& Fields(const DepartmentBody*) {
  static const db::RecordFields<DepartmentBody> f = {
      {&DepartmentBody::name, {.max_length = db::TextLimitOf(&Department::name)}},
      {&DepartmentBody::code, {.max_length = db::TextLimitOf(&Department::code)}},
      {&DepartmentBody::description, {.max_length = db::TextLimitOf(&Department::description)}},
  };
  return f;
}

// A department as the routes answer it.
struct Answer {
  int64_t id = 0;
  std::string name, code, description;
  std::optional<int64_t> parent_id;
  int64_t sort_order = 0;
  std::optional<int64_t> manager_id;
  Json manager;  // always null
  bool is_active = true;
  Json children;  // the tree's answer: the child departments, each as this answer
  Time created_at, updated_at;
};
BOOST_DESCRIBE_STRUCT(Answer, (), (id, name, code, description, parent_id, sort_order, manager_id, manager, is_active,
                                   children, created_at, updated_at))
const db::RecordFields<Answer>& Fields(const Answer*) {
  static const db::RecordFields<Answer> f = {
      {&Answer::manager, {.doc = "always null"}},
      {&Answer::children, {.omit_absent = true, .doc = "in the tree only, while the department has children"}},
  };
  return f;
}

// The default values are the whole answer of ImportValidate: valid, with two empty lists.
struct ImportCheck {
  bool valid = true;
  std::vector<Json> errors, rows;
};
BOOST_DESCRIBE_STRUCT(ImportCheck, (), (valid, errors, rows))

Result<Department> Load(db::Executor& ex, int64_t id) {
  return handler::LoadById(ex, model::DepartmentModel(), id, kNotFound);
}

// A department without its children: the answer of one record and of a list page.
Json Flat(const Department& dep) { return ToResponse(dep); }

Result<Json> List(const ModuleContext& d, http::Request& r) {
  return handler::Page(r, *d.db, model::DepartmentModel(), Flat);
}

Result<Json> Tree(const ModuleContext& d, http::Request&) {
  // BuildTree keeps the order it is given among roots and among siblings, so the sorting has to
  // happen here; the id settles equal sort orders.
  auto all = db::Query(*d.db, model::DepartmentModel()).Order("\"sort_order\" ASC, \"id\" ASC").All();
  if (!all) return Fail(all.error());
  return BuildTree(*all);
}

Result<Json> Get(const ModuleContext& d, http::Request& r) {
  auto dep = handler::LoadByPathId(*d.db, model::DepartmentModel(), r, "department_id", kNotFound);
  return handler::Loaded(dep, Flat);
}

Result<Json> Create(const ModuleContext& d, http::Request& r) {
  auto b = ReadBody(r);
  if (!b) return Fail(b.error());
  Department dep = b->fields;
  // A new department is active unless the body says false.
  dep.is_active = b->is_active.value_or(true);
  // Listed columns keep a given false (a plain insert would take the column default true).
  std::vector<std::string> columns = FieldsBinder().Columns();
  // is_active is not among the binder's columns, so it must be added by hand, or the value chosen
  // above would not be listed for the insert.
  columns.emplace_back("is_active");
  auto inserted = db::InsertColumns(*d.db, model::DepartmentModel(), dep, columns);
  if (!inserted) return Fail(inserted.error());
  return ToResponse(dep);
}

Result<Json> Update(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "department_id");
  if (!id) return Fail(id.error());
  auto b = ReadBody(r);
  if (!b) return Fail(b.error());
  // Looked up before the write so that an unknown id is answered as not found.
  auto dep = Load(*d.db, static_cast<int64_t>(*id));
  if (!dep) return Fail(dep.error());
  // Every bound column is written, sent or not: a body holding only a name also sets the code,
  // description and parent to their empty values. A client must therefore send the full record,
  // is_active excepted.
  auto set = model::DepartmentModel().ValuesOf(b->fields, FieldsBinder().Columns());
  if (b->is_active) set.emplace_back("is_active", db::V(*b->is_active));
  if (auto saved = db::UpdateById(*d.db, model::DepartmentModel(), dep->id, set); !saved)
    return Fail(saved.error());
  // Read again, so the answer also shows columns this update did not set, such as an is_active the
  // body left out.
  return handler::Loaded(Load(*d.db, dep->id), Flat);
}

// Child departments are not handled here. A child whose parent_id names a row that the tree query
// no longer returns is shown by BuildTree as a root.
Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, model::DepartmentModel(), r, "department_id");
}

// Writes to the response directly because the answer is plain text and not JSON. The header has to
// be set before WriteHeader sends the status.
void TemplateDownload(const ModuleContext&, http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write("name,code,parent_id\n");
}

Result<Json> ImportValidate(const ModuleContext&, http::Request&) { return record::ToJson(ImportCheck{}); }

Result<Json> ImportExecute(const ModuleContext&, http::Request&) { return handler::Done(); }

}  // namespace

Json ToResponse(const Department& d, Json children) {
  Answer a = record::Project<Answer>(d);
  // With an empty list the member stays unset and is omitted, so a leaf has no "children" key
  // instead of an empty array.
  if (children.is_array() && !children.empty()) a.children = std::move(children);
  return record::ToJson(a);
}

// Works in two passes: group the departments by parent, then walk down from each root with an
// explicit stack. Given 1 without a parent, 2 under 1, 3 under a missing 9, and 4 and 5 under each
// other, the roots are 1 and 3, 2 sits inside 1, and 4 and 5 do not appear. The pointers refer
// into the given vector, which must stay unchanged during the call.
Json BuildTree(const std::vector<Department>& all) {
  std::unordered_set<int64_t> ids;
  // All ids are collected first, since a child may come before its parent in the list.
  for (const auto& d : all) ids.insert(d.id);
  std::unordered_map<int64_t, std::vector<const Department*>> children;
  std::vector<const Department*> roots;
  for (const auto& d : all) {
    if (d.parent_id && ids.contains(*d.parent_id)) children[*d.parent_id].push_back(&d);
    else roots.push_back(&d);
  }
  // Nodes are built after their children, without recursion, so a deep chain cannot exhaust
  // the stack. Nodes on a loop are never reached from a root.
  struct Frame {
    const Department* dep;
    // Index of the next child to visit; the frame is finished once it reaches the number of
    // children.
    size_t next = 0;
    Json kids = Json::array();
  };
  Json tree = Json::array();
  for (const Department* root : roots) {
    std::vector<Frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
      Frame& top = stack.back();
      auto it = children.find(top.dep->id);
      if (it != children.end() && top.next < it->second.size()) {
        // The index moves on before the push, because push_back may reallocate the stack and leave
        // "top" dangling. For the same reason the loop restarts right after the push.
        const Department* child = it->second[top.next++];
        stack.push_back({child});
        continue;
      }
      // All children are done, so their nodes are in kids. They are moved out before the pop
      // destroys the frame; the finished node then goes to the parent's frame, or to the tree if
      // this was a root.
      Json node = ToResponse(*top.dep, std::move(top.kids));
      stack.pop_back();
      if (stack.empty()) tree.push_back(std::move(node));
      else stack.back().kids.push_back(std::move(node));
    }
  }
  return tree;
}

// Reads need a signed-in user; each route that posts, puts or deletes needs an administrator.
void Register(contract::Group g, const ModuleContext&) {
  g.Get("/", Access::kSignedIn, List)
      .Does("List", "A page of the departments")
      .Paged().Answers<record::Page<Answer>>();
  g.Get("/tree", Access::kSignedIn, Tree)
      .Does("Tree", "Every department, as a tree")
      .AnswersList<Answer>();
  g.Get("/template/download", Access::kSignedIn, TemplateDownload)
      .Does("TemplateDownload", "The CSV header line of a department import")
      .AnswersOther("text/plain", "the CSV header line");
  g.Post("/import/validate", Access::kAdmin, ImportValidate)
      .Does("ImportValidate", "Checks a department import before it runs")
      .TakesNothing().Answers<ImportCheck>();
  g.Post("/import/execute", Access::kAdmin, ImportExecute)
      .Does("ImportExecute", "Runs a department import")
      .TakesNothing().Answers<record::Message>();
  g.Get("/{department_id}", Access::kSignedIn, Get)
      .Does("Get", "One department")
      .Answers<Answer>();
  g.Post("/", Access::kAdmin, Create)
      .Does("Create", "Creates a department")
      .Takes<DepartmentBody>().Answers<Answer>()
      .Fails(409, response::kTakenWhen);
  g.Put("/{department_id}", Access::kAdmin, Update)
      .Does("Update", "Changes a department")
      .Takes<DepartmentBody>().Answers<Answer>()
      .Fails(409, response::kTakenWhen);
  g.Delete("/{department_id}", Access::kAdmin, Delete)
      .Does("Delete", "Deletes a department")
      .Answers<record::Message>();
}

}  // namespace orv::base::department
