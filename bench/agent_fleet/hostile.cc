#include "bench/agent_fleet/hostile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/grpc/gzip.h"
#include "internal/http/h2_test_client.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::bench {
namespace {

// One gRPC message frame.
std::string Framed(const google::protobuf::MessageLite& message) {
  const std::string payload = message.SerializeAsString();
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string frame = {'\0', static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  return frame + payload;
}

std::string AnnounceFrame(const std::string& agent_id) {
  agent::v1::TunnelAgentToServer announce;
  announce.set_id(1);
  announce.mutable_set_agent_id_request()->set_agent_id(agent_id);
  return Framed(announce);
}

std::int32_t OpenTunnel(http::H2TestClient& client, const std::string& api_key, bool gzip = false) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"authorization", "Bearer " + api_key}};
  if (gzip) fields.emplace_back("grpc-encoding", "gzip");
  return client.RequestWithFields("POST", "/vornal.agent.v1.Agent/Tunnel", fields,
                                  /*end_stream=*/false);
}

// The messages of a tunnel's answer body from `*offset` on; advances it past them.
std::vector<agent::v1::TunnelServerToAgent> Messages(const std::string& body, size_t* offset) {
  std::vector<agent::v1::TunnelServerToAgent> out;
  while (body.size() - *offset >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data() + *offset);
    const size_t size = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (body.size() - *offset - 5 < size) break;
    out.emplace_back().ParseFromArray(body.data() + *offset + 5, static_cast<int>(size));
    *offset += 5 + size;
  }
  return out;
}

// The grpc-message the server ended a stream with; empty when none.
std::string EndMessage(const http::H2TestClient::Stream& stream) {
  for (const auto* fields : {&stream.trailers, &stream.headers}) {
    for (const auto& [name, value] : *fields) {
      if (name == "grpc-message") return value;
    }
  }
  return "";
}

// One round of the client's I/O: what the socket has is taken in and what nghttp2 may send
// goes out. Waits at most the client's poll step when nothing comes.
void PumpOnce(http::H2TestClient& client) {
  int rounds = 0;
  client.RunUntil([&rounds] { return rounds++ > 0; });
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// --- non-reading tunnels ---

class NonReadingTunnels : public HostileLoad {
 public:
  NonReadingTunnels(int port, std::string api_key, std::vector<std::string> agent_ids, int requests)
      : port_(port),
        api_key_(std::move(api_key)),
        agent_ids_(std::move(agent_ids)),
        requests_(requests) {}

  ~NonReadingTunnels() override {
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
  }

  bool Start(absl::Duration timeout) override {
    std::string noops;
    for (int i = 0; i < requests_; ++i) {
      agent::v1::TunnelAgentToServer noop;
      noop.set_id(100 + i);
      noop.mutable_noop_request();
      noops += Framed(noop);
    }
    // Each thread pumps its share in turn; an idle connection costs a poll step (50 ms), so
    // the shares are small enough for every connection to be served every few seconds.
    const size_t threads = std::min<size_t>(8, std::max<size_t>(1, agent_ids_.size()));
    for (size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t, threads, noops] { Run(t, threads, noops); });
    }
    const absl::Time deadline = absl::Now() + timeout;
    while (opened_.load() < agent_ids_.size() && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(50));
    }
    return opened_.load() == agent_ids_.size();
  }

  std::vector<std::string> Report() override {
    return {absl::StrCat("non-reading tunnels: ", opened_.load(), " opened, ", ended_.load(),
                         " ended by the server, ", reopened_.load(), " opened again 5 s after; ",
                         sent_.load() / 1024, " KiB of requests taken by the server")};
  }

 private:
  struct Tunnel {
    std::unique_ptr<http::H2TestClient> client;
    std::int32_t id = 0;
    size_t sent = 0;
    // When the server ended it (the tunnel is opened again a back-off later), if it did.
    std::optional<absl::Time> ended;
  };

  // A new connection and tunnel for agent `i`; false when the connection failed.
  bool Open(size_t i, const std::string& noops, Tunnel& t) {
    t.client = std::make_unique<http::H2TestClient>(
        static_cast<std::uint16_t>(port_),
        http::H2TestClient::Options{.initial_window = 0, .manual_window = true});
    t.ended.reset();
    t.sent = 0;
    if (!t.client->connected()) return false;
    t.id = OpenTunnel(*t.client, api_key_);
    t.client->SendData(t.id, AnnounceFrame(agent_ids_[i]) + noops, false);
    PumpOnce(*t.client);
    return true;
  }

  void Run(size_t first, size_t step, const std::string& noops) {
    std::vector<std::pair<size_t, Tunnel>> tunnels;
    for (size_t i = first; i < agent_ids_.size() && !stopping_; i += step) {
      Tunnel t;
      if (!Open(i, noops, t)) continue;
      tunnels.emplace_back(i, std::move(t));
      ++opened_;
    }
    while (!stopping_) {
      for (auto& [agent, t] : tunnels) {
        if (stopping_) break;
        if (t.ended.has_value()) {
          // An agent whose tunnel ended comes back, as agents do, and floods again.
          if (absl::Now() - *t.ended >= kReopenAfter && Open(agent, noops, t)) ++reopened_;
          continue;
        }
        PumpOnce(*t.client);
        http::H2TestClient::Stream& stream = t.client->stream(t.id);
        sent_ += static_cast<std::int64_t>(stream.body_sent - t.sent);
        t.sent = stream.body_sent;
        if (stream.closed || t.client->eof()) {
          t.ended = absl::Now();
          t.client.reset();
          ++ended_;
        }
      }
    }
  }

  // An agent's back-off before it opens an ended tunnel again: a heartbeat period of the
  // bench's fleet.
  static constexpr absl::Duration kReopenAfter = absl::Seconds(5);

  const int port_;
  const std::string api_key_;
  const std::vector<std::string> agent_ids_;
  const int requests_;
  std::atomic<bool> stopping_ = false;
  std::atomic<size_t> opened_ = 0;
  std::atomic<int> ended_ = 0;
  std::atomic<int> reopened_ = 0;
  std::atomic<std::int64_t> sent_ = 0;
  std::vector<std::thread> threads_;
};

// --- metric streams ---

class MetricStreams : public HostileLoad {
 public:
  MetricStreams(int port, std::string api_key, std::string path, int streams)
      : port_(port), api_key_(std::move(api_key)), path_(std::move(path)), streams_(streams) {}

  ~MetricStreams() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool Start(absl::Duration timeout) override {
    thread_ = std::thread([this] { Run(); });
    const absl::Time deadline = absl::Now() + timeout;
    while (opened_.load() < streams_ && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    return opened_.load() == streams_;
  }

  std::vector<std::string> Report() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string statuses;
    for (const auto& [status, n] : statuses_) absl::StrAppend(&statuses, " ", status, ":", n);
    return {absl::StrCat("metric streams: ", opened_.load(), " opened, answered", statuses, "; ",
                         answers_, " answers (", bytes_ / 1024, " KiB), ", ended_,
                         " ended by the server")};
  }

 private:
  struct Stream {
    int fd = -1;
    std::string head;  // up to the status line's end
    bool status_seen = false;
    bool ended = false;
    // The last bytes seen, for an answer's start split over two reads.
    std::string tail;
  };

  void Run() {
    std::vector<Stream> streams;
    const std::string request =
        absl::StrCat("GET ", path_, " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ",
                     api_key_, "\r\nAccept: application/x-json-stream\r\n\r\n");
    for (int i = 0; i < streams_ && !stopping_; ++i) {
      Stream s;
      s.fd = Connect(port_);
      if (s.fd < 0 || !SendAll(s.fd, request)) {
        if (s.fd >= 0) ::close(s.fd);
        continue;
      }
      streams.push_back(std::move(s));
      ++opened_;
    }
    std::vector<pollfd> fds(streams.size());
    char buffer[16384];
    while (!stopping_) {
      for (size_t i = 0; i < streams.size(); ++i) {
        fds[i] = {streams[i].ended ? -1 : streams[i].fd, POLLIN, 0};
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < streams.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Stream& s = streams[i];
        const ssize_t n = ::recv(s.fd, buffer, sizeof(buffer), 0);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
          s.ended = true;
          ++ended_;
          continue;
        }
        bytes_ += n;
        std::string seen = s.tail + std::string(buffer, static_cast<size_t>(n));
        if (!s.status_seen) {
          s.head += std::string(buffer, static_cast<size_t>(n));
          if (const size_t eol = s.head.find("\r\n"); eol != std::string::npos) {
            s.status_seen = true;
            const std::string line = s.head.substr(0, eol);
            const size_t space = line.find(' ');
            ++statuses_[space == std::string::npos ? line : line.substr(space + 1, 3)];
          }
        }
        // Each answer is a chunk of its own whose JSON text starts after the size line.
        for (size_t at = seen.find("\r\n{"); at != std::string::npos;
             at = seen.find("\r\n{", at + 1)) {
          ++answers_;
        }
        s.tail = seen.substr(seen.size() - std::min<size_t>(2, seen.size()));
      }
    }
    for (Stream& s : streams) ::close(s.fd);
  }

  const int port_;
  const std::string api_key_;
  const std::string path_;
  const int streams_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> opened_ = 0;
  std::mutex mutex_;
  std::map<std::string, int> statuses_;
  std::int64_t answers_ = 0, bytes_ = 0;
  int ended_ = 0;
  std::thread thread_;
};

// --- flooding tunnels ---

class FloodingTunnels : public HostileLoad {
 public:
  FloodingTunnels(int port, std::string api_key, std::string agent_id, int streams)
      : port_(port),
        api_key_(std::move(api_key)),
        agent_id_(std::move(agent_id)),
        streams_(streams) {}

  ~FloodingTunnels() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool Start(absl::Duration timeout) override {
    thread_ = std::thread([this] { Run(); });
    const absl::Time deadline = absl::Now() + timeout;
    while (opened_.load() < streams_ && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    started_ = absl::Now();
    return opened_.load() == streams_;
  }

  std::vector<std::string> Report() override {
    const double secs = std::max(1e-3, absl::ToDoubleSeconds(absl::Now() - started_));
    const std::int64_t reports = sent_.load() / static_cast<std::int64_t>(frame_size_.load());
    return {absl::StrCat("flooding tunnels: ", opened_.load(), " on one connection, ",
                         ended_.load(), " ended by the server (each opened again at once), ",
                         reconnected_.load(), " connections ended by it; ", reports,
                         " Redfish reports taken by the server (",
                         static_cast<std::int64_t>(static_cast<double>(reports) / secs), "/s)")};
  }

 private:
  void Run() {
    agent::v1::TunnelAgentToServer report;
    report.set_id(1000);
    redfish::v1::ComputerSystem* system =
        report.mutable_get_redfish_computer_system_response()->mutable_computer_system();
    system->set_host_name("flood");
    system->set_manufacturer("Hostile");
    system->set_serial_number("0000");
    const std::string frame = Framed(report);
    frame_size_ = frame.size();
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += frame;

    const std::string announce = AnnounceFrame(agent_id_);
    std::unique_ptr<http::H2TestClient> client;
    struct Tunnel {
      std::int32_t id = 0;
      // Bytes queued on the stream, and those of them counted as taken.
      size_t queued = 0, counted = 0;
    };
    std::vector<Tunnel> tunnels(static_cast<size_t>(streams_));
    const auto open = [&](Tunnel& t) {
      t.id = OpenTunnel(*client, api_key_);
      client->SendData(t.id, announce, false);
      t.queued = t.counted = announce.size();
    };
    while (!stopping_) {
      if (client == nullptr || client->eof()) {
        // The server ended the connection: the agent comes back on a new one.
        if (client != nullptr) ++reconnected_;
        client = std::make_unique<http::H2TestClient>(static_cast<std::uint16_t>(port_));
        if (!client->connected()) {
          absl::SleepFor(absl::Seconds(1));
          continue;
        }
        for (Tunnel& t : tunnels) open(t);
        opened_ = streams_;
      }
      for (Tunnel& t : tunnels) {
        http::H2TestClient::Stream& stream = client->stream(t.id);
        sent_ += static_cast<std::int64_t>(stream.body_sent - t.counted);
        t.counted = stream.body_sent;
        if (stream.closed) {
          ++ended_;
          open(t);
          continue;
        }
        // Kept a batch ahead of what the server took, so that no window it opens goes unused.
        if (t.queued - stream.body_sent < batch.size()) {
          client->SendData(t.id, batch, false);
          t.queued += batch.size();
        }
      }
      PumpOnce(*client);
    }
  }

  const int port_;
  const std::string api_key_;
  const std::string agent_id_;
  const int streams_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> opened_ = 0;
  std::atomic<int> ended_ = 0;
  std::atomic<std::int64_t> sent_ = 0;
  std::atomic<int> reconnected_ = 0;
  std::atomic<size_t> frame_size_ = 1;
  absl::Time started_ = absl::Now();
  std::thread thread_;
};

// --- resetting tunnels ---

class ResettingTunnels : public HostileLoad {
 public:
  ResettingTunnels(int port, std::string api_key, std::vector<std::string> agent_ids,
                   absl::Duration tick_period, absl::Duration reset_after, absl::Duration round,
                   TunnelProbe probe)
      : port_(port),
        api_key_(std::move(api_key)),
        agent_ids_(std::move(agent_ids)),
        tick_period_(tick_period),
        reset_after_(reset_after),
        round_(round),
        probe_(std::move(probe)) {}

  ~ResettingTunnels() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool Start(absl::Duration timeout) override {
    thread_ = std::thread([this] { Run(); });
    const absl::Time deadline = absl::Now() + timeout;
    while (rounds_.load() == 0 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(20));
    return rounds_.load() > 0;
  }

  std::vector<std::string> Report() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> served = probe_ms_;
    std::sort(served.begin(), served.end());
    const double worst = served.empty() ? 0 : served.back();
    const double median = served.empty() ? 0 : served[served.size() / 2];
    const auto over_second =
        std::count_if(served.begin(), served.end(), [](double ms) { return ms > 1000; });
    return {absl::StrCat("resetting tunnels: ", rounds_.load(), " rounds of ", agent_ids_.size(),
                         " tunnels on ", connections_, " connections, ", resets_,
                         " reset by this side ", absl::FormatDuration(reset_after_),
                         " after their first tick came due (", pinged_before_reset_,
                         " had had that ping by then), ", ended_by_server_,
                         " ended by the server first, ", reconnects_, " connections made again"),
            absl::StrCat("  new tunnel after each round's resets: ", served.size(), " of ", probes_,
                         " served, worst ", absl::StrFormat("%.1f", worst), " ms, median ",
                         absl::StrFormat("%.1f", median), " ms, ", over_second, " past 1 s, ",
                         probes_ - static_cast<int>(served.size()), " not served within 10 s")};
  }

 private:
  static constexpr size_t kTunnelsPerConnection = 100;

  void Run() {
    const size_t connections =
        (agent_ids_.size() + kTunnelsPerConnection - 1) / kTunnelsPerConnection;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      connections_ = static_cast<int>(connections);
    }
    std::vector<std::unique_ptr<http::H2TestClient>> clients(connections);
    // Sweeps every connection's I/O once; at most about a millisecond each.
    const auto pump = [&clients] {
      for (std::unique_ptr<http::H2TestClient>& c : clients) {
        if (c != nullptr) c->RunFor(1);
      }
    };
    while (!stopping_) {
      const absl::Time round_start = absl::Now();
      for (std::unique_ptr<http::H2TestClient>& c : clients) {
        if (c != nullptr && c->connected() && !c->eof()) continue;
        if (c != nullptr) ++reconnects_;
        c = std::make_unique<http::H2TestClient>(static_cast<std::uint16_t>(port_));
      }
      // All opened together: their ticks come due together.
      std::vector<std::pair<http::H2TestClient*, std::int32_t>> tunnels;
      for (size_t i = 0; i < agent_ids_.size(); ++i) {
        http::H2TestClient& c = *clients[i / kTunnelsPerConnection];
        if (!c.connected()) continue;
        const std::int32_t id = OpenTunnel(c, api_key_);
        c.SendData(id, AnnounceFrame(agent_ids_[i]), false);
        tunnels.emplace_back(&c, id);
      }
      const absl::Time reset_at = absl::Now() + tick_period_ + reset_after_;
      ++rounds_;
      // The I/O goes on until just before the moment, which is then waited for exactly.
      while (!stopping_ && absl::Now() + absl::Milliseconds(3 * connections) < reset_at) pump();
      absl::SleepFor(reset_at - absl::Now());
      int resets = 0, ended = 0, pinged = 0;
      for (const auto& [c, id] : tunnels) {
        http::H2TestClient::Stream& stream = c->stream(id);
        if (stream.closed || c->eof()) {
          ++ended;
          continue;
        }
        c->Reset(id);
        ++resets;
        size_t offset = 0;
        for (const agent::v1::TunnelServerToAgent& m : Messages(stream.body, &offset)) {
          if (m.has_noop_request()) {
            ++pinged;
            break;
          }
        }
      }
      const std::optional<double> served_ms = Probe();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        resets_ += resets;
        ended_by_server_ += ended;
        pinged_before_reset_ += pinged;
        ++probes_;
        if (served_ms.has_value()) probe_ms_.push_back(*served_ms);
      }
      while (!stopping_ && absl::Now() < round_start + round_) pump();
    }
  }

  // A new tunnel from the probe's address: milliseconds from its opening to the server's first
  // message on it, or nullopt when none came within 10 s.
  std::optional<double> Probe() {
    http::H2TestClient client(static_cast<std::uint16_t>(port_),
                              {.source_address = probe_.source_address});
    if (!client.connected()) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t id = OpenTunnel(client, probe_.api_key);
    client.SendData(id, AnnounceFrame(probe_.agent_id), false);
    const http::H2TestClient::Stream& stream = client.stream(id);
    const bool served =
        client.RunUntil([&stream] { return !stream.body.empty() || stream.closed; });
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    client.Reset(id);
    if (!served || stream.body.empty()) return std::nullopt;
    return ms;
  }

  const int port_;
  const std::string api_key_;
  const std::vector<std::string> agent_ids_;
  const absl::Duration tick_period_, reset_after_, round_;
  const TunnelProbe probe_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> rounds_ = 0;
  std::mutex mutex_;
  int connections_ = 0;
  int resets_ = 0, ended_by_server_ = 0, pinged_before_reset_ = 0, reconnects_ = 0, probes_ = 0;
  std::vector<double> probe_ms_;
  std::thread thread_;
};

// --- gzip reply tunnels ---

class GzipReplyTunnels : public HostileLoad {
 public:
  GzipReplyTunnels(int port, std::string api_key, std::vector<std::string> agent_ids,
                   size_t reply_bytes)
      : port_(port),
        api_key_(std::move(api_key)),
        agent_ids_(std::move(agent_ids)),
        reply_bytes_(reply_bytes) {}

  ~GzipReplyTunnels() override {
    stopping_ = true;
    for (std::thread& t : threads_) t.join();
  }

  bool Start(absl::Duration timeout) override {
    agent::v1::TunnelAgentToServer reply;
    reply.set_id(5);
    reply.set_response_to_id(77);
    reply.mutable_error()->set_code(2);
    reply.mutable_error()->set_message(std::string(reply_bytes_, 'x'));
    const std::string payload = reply.SerializeAsString();
    std::string packed;
    if (!grpc::GzipCompress(payload, &packed).ok()) return false;
    const auto size = static_cast<std::uint32_t>(packed.size());
    bomb_ = std::string{'\1', static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)} +
            packed;
    const size_t threads = std::min<size_t>(4, std::max<size_t>(1, agent_ids_.size()));
    for (size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t, threads] { Run(t, threads); });
    }
    const absl::Time deadline = absl::Now() + timeout;
    while (opened_.load() < agent_ids_.size() && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(50));
    }
    return opened_.load() == agent_ids_.size();
  }

  std::vector<std::string> Report() override {
    return {absl::StrCat("gzip reply tunnels: ", opened_.load(), " opened, ",
                         sent_.load() / static_cast<std::int64_t>(bomb_.size()), " replies of ",
                         reply_bytes_ / 1024, " KiB (", bomb_.size(),
                         " bytes on the wire) taken by the server, ", ended_.load(),
                         " tunnels ended by it (", refused_.load(),
                         " past the share of held memory; each opened again at once), ",
                         reconnected_.load(), " connections ended by it")};
  }

 private:
  struct Tunnel {
    std::unique_ptr<http::H2TestClient> client;
    std::int32_t id = 0;
    size_t queued = 0, counted = 0;
  };

  void Open(size_t i, Tunnel& t) {
    t.id = OpenTunnel(*t.client, api_key_, /*gzip=*/true);
    const std::string announce = AnnounceFrame(agent_ids_[i]);
    t.client->SendData(t.id, announce, false);
    t.queued = t.counted = announce.size();
  }

  void Run(size_t first, size_t step) {
    std::vector<std::pair<size_t, Tunnel>> tunnels;
    for (size_t i = first; i < agent_ids_.size() && !stopping_; i += step) {
      Tunnel t;
      t.client = std::make_unique<http::H2TestClient>(static_cast<std::uint16_t>(port_));
      if (!t.client->connected()) continue;
      Open(i, t);
      tunnels.emplace_back(i, std::move(t));
      ++opened_;
    }
    while (!stopping_) {
      for (auto& [agent, t] : tunnels) {
        if (stopping_) break;
        if (t.client->eof()) {
          // The server ended the connection: the agent comes back on a new one.
          ++reconnected_;
          t.client = std::make_unique<http::H2TestClient>(static_cast<std::uint16_t>(port_));
          if (t.client->connected()) Open(agent, t);
          continue;
        }
        http::H2TestClient::Stream& stream = t.client->stream(t.id);
        sent_ += static_cast<std::int64_t>(stream.body_sent - t.counted);
        t.counted = stream.body_sent;
        if (stream.closed) {
          ++ended_;
          if (EndMessage(stream).find("share of held memory") != std::string::npos) ++refused_;
          Open(agent, t);
          continue;
        }
        // Kept 64 KiB ahead of what the server took, so that no window it opens goes unused.
        while (t.queued - stream.body_sent < 64 * 1024) {
          t.client->SendData(t.id, bomb_, false);
          t.queued += bomb_.size();
        }
        t.client->RunFor(1);
      }
    }
  }

  const int port_;
  const std::string api_key_;
  const std::vector<std::string> agent_ids_;
  const size_t reply_bytes_;
  std::string bomb_;  // written by Start before the threads start
  std::atomic<bool> stopping_ = false;
  std::atomic<size_t> opened_ = 0;
  std::atomic<int> ended_ = 0, refused_ = 0, reconnected_ = 0;
  std::atomic<std::int64_t> sent_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<HostileLoad> NewNonReadingTunnels(int port, const std::string& api_key,
                                                  std::vector<std::string> agent_ids,
                                                  int requests) {
  return std::make_unique<NonReadingTunnels>(port, api_key, std::move(agent_ids), requests);
}

std::unique_ptr<HostileLoad> NewMetricStreams(int port, const std::string& api_key,
                                              const std::string& path, int streams) {
  return std::make_unique<MetricStreams>(port, api_key, path, streams);
}

std::unique_ptr<HostileLoad> NewFloodingTunnels(int port, const std::string& api_key,
                                                const std::string& agent_id, int streams) {
  return std::make_unique<FloodingTunnels>(port, api_key, agent_id, streams);
}

std::unique_ptr<HostileLoad> NewResettingTunnels(int port, const std::string& api_key,
                                                 std::vector<std::string> agent_ids,
                                                 absl::Duration tick_period,
                                                 absl::Duration reset_after, absl::Duration round,
                                                 TunnelProbe probe) {
  return std::make_unique<ResettingTunnels>(port, api_key, std::move(agent_ids), tick_period,
                                            reset_after, round, std::move(probe));
}

std::unique_ptr<HostileLoad> NewGzipReplyTunnels(int port, const std::string& api_key,
                                                 std::vector<std::string> agent_ids,
                                                 size_t reply_bytes) {
  return std::make_unique<GzipReplyTunnels>(port, api_key, std::move(agent_ids), reply_bytes);
}

}  // namespace vornal::bench
