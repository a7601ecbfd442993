#pragma once
// Dictionary types and items under /api/dictionary.
#include "config/settings.h"
#include "modules/base/model/dictionary.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"
#include "platform/json/json.h"

namespace orv::base::dictionary {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// A type record; "items" null unless given.
Json TypeJson(const model::DictionaryType& t, const Json& items = nullptr);
// An item record; "dictionary_type" is the given type, or an empty type record.
Json ItemJson(const model::DictionaryItem& i, const Json& type = nullptr);

}  // namespace orv::base::dictionary
