#pragma once
// Uploaded files under /api/file: stored under static/uploads/files/YYYY/MM/DD and served back
// through /static/uploads/files/.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "modules/base/model/department.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"
#include "platform/json/json.h"

namespace orv::base::file {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// Nanosecond stamps that name stored uploads, strictly increasing so two uploads never share a
// name; a service of the module context.
class UploadStamps {
 public:
  int64_t Next();

 private:
  std::atomic<int64_t> last_{0};
};

// Upload size limits, from the [sys] settings "upload_max_file_bytes" (one file, 100 MiB by
// default) and "upload_max_batch_bytes" (all files of one batch, 300 MiB by default).
struct Limits {
  int64_t file_bytes;
  int64_t batch_bytes;
};
Limits UploadLimits(const config::Settings& settings);

// Extension and content type of an upload: the name's extension lower-cased, the part's
// Content-Type without parameters; content that begins like a JPEG is ".jpg" "image/jpeg".
struct Metadata {
  std::string extension;
  std::string mime_type;
};
Metadata NormalizeUploadMetadata(std::string_view filename, std::string_view content_type, std::string_view head);

// The answer for one stored file: its row and "url", keys in ascending order.
Json ToResponse(const model::File& f);

}  // namespace orv::base::file
