// The kept-alive connections to the embedding server. A caller takes one
// for the length of a call and gives it back; at most
// `kEmbeddingConnections` exist at once, so the service never holds more of
// the server's workers than that (one per connection while it is open). A
// caller beyond that waits for one.
//
// Thread safety: `take` may be called from any thread; a lease belongs to
// the thread that took it. Lifetime: one pool, owned by the semantic state
// (`semantic_state().embedding_connections()`); a lease must end before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace httplib {
class Client;
}

// Connections to the embedding server open at once, at most.
constexpr size_t kEmbeddingConnections = 8;

class EmbeddingConnections {
 public:
  class Lease {
   public:
    Lease(EmbeddingConnections& pool, std::unique_ptr<httplib::Client> client, int port, bool reused);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    httplib::Client& client() { return *client_; }
    bool reused() const { return reused_; }
    // The connection failed: it is closed instead of kept.
    void mark_broken() { broken_ = true; }

   private:
    EmbeddingConnections& pool_;
    std::unique_ptr<httplib::Client> client_;
    int port_;
    bool reused_;
    bool broken_ = false;
  };

  EmbeddingConnections();
  ~EmbeddingConnections();
  EmbeddingConnections(const EmbeddingConnections&) = delete;
  EmbeddingConnections& operator=(const EmbeddingConnections&) = delete;

  // A connection to 127.0.0.1:<embedding port>: an idle one, else a new one.
  std::unique_ptr<Lease> take();

 private:
  void give_back(std::unique_ptr<httplib::Client> client, int port, bool broken);

  std::mutex mutex_;
  std::condition_variable available_;
  // Guarded by mutex_:
  std::vector<std::unique_ptr<httplib::Client>> idle_;
  size_t open_ = 0;  // idle plus leased
  int port_ = 0;
};
