#include "app/connection_guard.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "app/access_policy.h"
#include "app/rest_envelope.h"
#include "base/env_number.h"
#include "base/logging.h"

using Clock = std::chrono::steady_clock;

namespace {

// Refusals and evictions are logged at most this often, with counts.
constexpr auto kReportInterval = std::chrono::seconds(10);

// One open connection. `watch_fd` is our own duplicate of the socket: shutting
// it down ends the worker's blocked read, and it cannot be reused by another
// connection while the table holds it.
struct Connection {
  int watch_fd = -1;
  std::string address;
  // Set while the worker waits on the client (idle between requests, or
  // for more bytes of a request), with the time that wait began.
  std::atomic<bool> waiting_on_client{true};
  std::atomic<int64_t> waiting_since_ns{0};
  bool evicted = false;  // guarded by the table's mutex
};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The numeric address (and port) of one end of a socket: the peer's, or
// our own.
std::string socket_address(int sock, bool peer, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return std::string();
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return std::string();
  if (port != nullptr) *port = std::atoi(service);
  return host;
}

// Polls `sock` for `events` for at most `timeout`; > 0 ready, 0 timed out,
// < 0 error.
int poll_for(int sock, short events, std::chrono::milliseconds timeout) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

// The library's socket stream, with the request deadline: a read waits at
// most until the deadline (and at most the read timeout per call), and
// marks the connection as waiting on its client meanwhile.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Connection& connection, std::chrono::milliseconds read_timeout,
                 std::chrono::milliseconds write_timeout)
      : sock_(sock), connection_(connection), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void begin_request(Clock::time_point deadline) { deadline_ = deadline; }
  bool deadline_passed() const { return deadline_passed_; }

  bool is_readable() const override { return buffered() > 0 || wait_readable() > 0; }
  bool is_writable() const override {
    return poll_for(sock_, POLLOUT, write_timeout_) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() > 0) return take(ptr, size);
    if (wait_readable() <= 0) return -1;
    if (size < buffer_.size()) {
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      return take(ptr, size);
    }
    return receive(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = socket_address(sock_, true, &port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip = socket_address(sock_, false, &port); }
  socket_t socket() const override { return sock_; }

 private:
  size_t buffered() const { return end_ - begin_; }

  ssize_t take(char* ptr, size_t size) {
    const size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Waits for bytes until the read timeout or the request's deadline,
  // whichever comes first.
  int wait_readable() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      deadline_passed_ = true;
      return 0;
    }
    connection_.waiting_on_client = true;
    const int rc = poll_for(sock_, POLLIN, std::min(left, read_timeout_));
    connection_.waiting_on_client = false;
    if (rc == 0 && Clock::now() >= deadline_) deadline_passed_ = true;
    return rc;
  }

  const int sock_;
  Connection& connection_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable bool deadline_passed_ = false;
  std::array<char, 4096> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// Open connections by client address.
class ConnectionTable {
 public:
  explicit ConnectionTable(size_t per_address) : per_address_(per_address) {}

  // Admits a connection from `address`, closing the address's longest
  // waiting connection when it is at its limit; null when every one of them
  // is running a handler.
  std::shared_ptr<Connection> admit(int sock, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& open = by_address_[address];
    if (open.size() >= per_address_) {
      auto longest = open.end();
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (!(*it)->waiting_on_client) continue;
        if (longest == open.end() || (*it)->waiting_since_ns < (*longest)->waiting_since_ns) longest = it;
      }
      if (longest == open.end()) {
        note_locked(address, refused_);
        if (open.empty()) by_address_.erase(address);
        return nullptr;
      }
      (*longest)->evicted = true;
      ::shutdown((*longest)->watch_fd, SHUT_RDWR);
      open.erase(longest);
      note_locked(address, evicted_);
    }
    auto connection = std::make_shared<Connection>();
    connection->watch_fd = ::dup(sock);
    connection->address = address;
    connection->waiting_since_ns = now_ns();
    open.push_back(connection);
    return connection;
  }

  void drop(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = by_address_.find(connection->address);
    if (found != by_address_.end()) {
      found->second.remove(connection);
      if (found->second.empty()) by_address_.erase(found);
    }
    if (connection->watch_fd >= 0) ::close(connection->watch_fd);
    connection->watch_fd = -1;
  }

  void note_deadline(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_locked(address, cut_);
  }

 private:
  // Counts an event and writes the counts at most once per report interval.
  void note_locked(const std::string& address, size_t& counter) {
    ++counter;
    const auto now = Clock::now();
    if (now - last_report_ < kReportInterval) return;
    last_report_ = now;
    log_warn("connections: {} refused and {} closed to make room (more than {} from one address, last {}), {} cut "
             "for sending a request too slowly",
             refused_, evicted_, per_address_, address, cut_);
    refused_ = evicted_ = cut_ = 0;
  }

  const size_t per_address_;
  std::mutex mutex_;
  std::map<std::string, std::list<std::shared_ptr<Connection>>> by_address_;
  size_t refused_ = 0, evicted_ = 0, cut_ = 0;
  Clock::time_point last_report_{};
};

ConnectionLimits connection_limits_from(const char* read_seconds, const char* per_address) {
  ConnectionLimits limits;
  if (std::optional<int32_t> seconds = parse_env_int32(read_seconds); seconds && *seconds >= 1)
    limits.request_read_deadline = std::chrono::seconds(*seconds);
  if (std::optional<int32_t> count = parse_env_int32(per_address); count && *count >= 1)
    limits.max_connections_per_address = static_cast<size_t>(*count);
  return limits;
}

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits)
    : limits_(limits), connections_(std::make_unique<ConnectionTable>(limits.max_connections_per_address)) {}

GuardedHttpServer::~GuardedHttpServer() = default;

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  // Every process of this machine may connect from any address of
  // 127.0.0.0/8: the loopback interface counts as one client address.
  std::string address = socket_address(sock, true, nullptr);
  if (is_loopback_address(address)) address = "loopback";
  std::shared_ptr<Connection> connection = connections_->admit(sock, address);
  if (!connection) {
    static const std::string body =
        to_json_text(rest_envelope(503, "too many connections from this address"));
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return false;
  }
  const auto to_ms = [](time_t sec, time_t usec) { return std::chrono::milliseconds(sec * 1000 + usec / 1000); };
  DeadlineStream stream(sock, *connection, to_ms(read_timeout_sec_, read_timeout_usec_),
                        to_ms(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  size_t remaining = keep_alive_max_count_;
  while (svr_sock_ != INVALID_SOCKET && remaining > 0) {
    // Idle between requests: at most the keep-alive time.
    connection->waiting_on_client = true;
    connection->waiting_since_ns = now_ns();
    if (poll_for(sock, POLLIN, std::chrono::seconds(keep_alive_timeout_sec_)) <= 0) break;
    stream.begin_request(Clock::now() + limits_.request_read_deadline);
    bool connection_closed = false;
    ok = process_request(stream, remaining == 1, connection_closed, nullptr);
    if (stream.deadline_passed()) {
      connections_->note_deadline(address);
      break;
    }
    if (!ok || connection_closed) break;
    --remaining;
  }
  connections_->drop(connection);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}
