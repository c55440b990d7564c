/*
 * Turns generated text into a stored file record, reusing the one already held under this name
 * with these contents and creating another only when the lookup finds none.
 */
#include <string>
#include <string_view>

#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "pkg/log/logger.h"

namespace vornal::agentreconfig {

absl::StatusOr<model::FileInfo> AgentReconfigurer::GenerateFileFromContents(
    const std::string& name, std::string_view contents, const log::Logger& logger) const {
  logger.Trace("generateFileFromContents()");
  const std::string text(contents);
  // The store matches length and both digests, so a hit holds these very bytes.
  absl::StatusOr<model::FileInfo> found = stores_.files.FindFileInfo(name, text);
  if (found.ok()) {
    // Taken from the contents here too, so a reused record answers the same size as a new one.
    found->size = static_cast<std::uint32_t>(contents.size());
    return found;
  }
  // Only a not-found status leads on to creation; after another failure it is unknown whether the
  // file is already stored.
  if (!dao::IsErrNotFound(found.status())) {
    logger.Error("Failed looking up whether file exists in db", {{"error", found.status()}});
    return found.status();
  }
  model::FileInfo file_info;
  file_info.filename = name;
  file_info.size = static_cast<std::uint32_t>(contents.size());
  if (absl::Status stored = stores_.files.Create(file_info, text); !stored.ok()) {
    logger.Error("Failed storing generated file", {{"error", stored}});
    return stored;
  }
  return file_info;
}

}  // namespace vornal::agentreconfig
