#pragma once
// Dictionary types and items under /api/dictionary.
#include "config/settings.h"
#include "modules/base/model/dictionary.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/json/json_fwd.h"

namespace orv::base::dictionary {

void Register(http::Router::Group group, const db::DB& db, const config::Settings& settings);

// A type record; "items" null unless given.
Json TypeJson(const model::DictionaryType& t, const Json& items = nullptr);
// An item record; "dictionary_type" is the given type, or an empty type record.
Json ItemJson(const model::DictionaryItem& i, const Json& type = nullptr);

}  // namespace orv::base::dictionary
