// Flags of the embedding service, read by the vector routes, the agent
// tasks and the model routes.
//
// Thread safety: both flags are atomics; any thread may read them.
#pragma once

#include <atomic>

// The embedding program and its files are present under <root>/embeddings.
extern std::atomic<bool> is_embedding_package_downloaded;
// The service found the embedding server listening or launched it.
extern std::atomic<bool> is_embedding_server_ok;
