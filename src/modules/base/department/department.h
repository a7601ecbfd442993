#pragma once
// Departments under /api/departments: pages, the tree, records and fixed import answers.
#include <vector>

#include "config/settings.h"
#include "modules/base/model/department.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"
#include "platform/json/json.h"

namespace orv::base::department {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// One department's answer; "children" only when given and not empty.
Json ToResponse(const model::Department& d, Json children = Json::array());

// The departments (in the given order) nested under their parents. A department whose parent
// is missing is a root; one whose chain of parents never reaches a root (a loop) is left out.
Json BuildTree(const std::vector<model::Department>& all);

}  // namespace orv::base::department
