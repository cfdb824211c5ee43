// "buildIndex": queue a scan of the Zotero storage folder for the user's own
// library, at most one waiting or running at a time.
#include "ingest/documents_jobs.h"
#include "ingest/zotero_library.h"
#include "rpc/methods.h"
#include "rpc/rpc_endpoint.h"

namespace quirewise_rpc {

json rpc_build_index(const json& params) {
  const SourceRef source = resolve_source(params);
  if (source.is_group) throw DomainError("invalid_params", "buildIndex applies to the local source only");
  if (documents_jobs_pending()) return json{{"started", false}};
  return json{{"started", queue_storage_scan(true)}};
}

}  // namespace quirewise_rpc
