#include "semantic/embedding_connections.h"

#include <httplib.h>

#include <ctime>

#include "base/settings.h"

namespace {

// An embedding call that takes longer than this is a failed call: a hung
// server must not hold a request or a worker for ever.
constexpr time_t kCallTimeoutSeconds = 60;

}  // namespace

EmbeddingConnections::Lease::Lease(EmbeddingConnections& pool, std::unique_ptr<httplib::Client> client, int port,
                                   bool reused)
    : pool_(pool), client_(std::move(client)), port_(port), reused_(reused) {}

EmbeddingConnections::Lease::~Lease() { pool_.give_back(std::move(client_), port_, broken_); }

EmbeddingConnections::EmbeddingConnections() = default;
EmbeddingConnections::~EmbeddingConnections() = default;

std::unique_ptr<EmbeddingConnections::Lease> EmbeddingConnections::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  available_.wait(lock, [this] { return !idle_.empty() || open_ < kEmbeddingConnections; });
  // A pool built for another port (tests change it) starts afresh.
  if (port_ != embedding_server_port) {
    open_ -= idle_.size();
    idle_.clear();
    port_ = embedding_server_port;
  }
  if (!idle_.empty()) {
    std::unique_ptr<httplib::Client> client = std::move(idle_.back());
    idle_.pop_back();
    return std::make_unique<Lease>(*this, std::move(client), port_, true);
  }
  ++open_;
  const int port = port_;
  lock.unlock();
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  client->set_connection_timeout(5, 0);
  client->set_read_timeout(kCallTimeoutSeconds, 0);
  client->set_write_timeout(kCallTimeoutSeconds, 0);
  return std::make_unique<Lease>(*this, std::move(client), port, false);
}

void EmbeddingConnections::give_back(std::unique_ptr<httplib::Client> client, int port, bool broken) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken || port != port_) {
      --open_;
    } else {
      idle_.push_back(std::move(client));
    }
  }
  available_.notify_one();
  // A broken client closes its socket here, outside the lock.
}
