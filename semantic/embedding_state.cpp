/*
 * Defines the two flags of the embedding service, both starting false.
 */
#include "semantic/embedding_state.h"

std::atomic<bool> is_embedding_package_downloaded{false};
std::atomic<bool> is_embedding_server_ok{false};
