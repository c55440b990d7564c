/*
 * Runs many simulated agents against one server, each holding a configuration stream and a tunnel,
 * and collects when pings, change events and configurations reach them. Start opens the agents a
 * few at a time; tunnel observers then feed counters and arrival lists under the fleet's mutex,
 * while ended calls are found by polling. StartMeasuring begins the lateness samples, ReopenEnded
 * replaces calls that ended, and Report merges the shared counters with what the streams hold.
 * Tunnels and streams are queried without the fleet's mutex, because observers take it while a
 * tunnel's own lock is held.
 */
#include "tests/agent_simulator/fleet.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"

namespace vornal::testing::agentsim {
namespace agent_v1 = agent::v1;

// Held by unique_ptr in the fleet, so the raw Member pointer that a tunnel's observer captures
// stays valid when the vector moves its elements. The agent is declared before the stream and
// tunnel opened from it, and so is destroyed after them.
struct Fleet::Member {
  std::string agent_id;
  // Empty when the options list no address for this agent; such a member keeps its SimulatedAgent
  // even after both of its calls ended.
  std::string source_address;
  std::unique_ptr<SimulatedAgent> agent;
  std::unique_ptr<ConfigStream> stream;
  std::unique_ptr<SimulatedTunnel> tunnel;
  // Guarded by the fleet's mutex.
  std::optional<std::chrono::steady_clock::time_point> last_ping;
  bool announced = false;
  // Used by the thread that calls Start only.
  bool tunnel_seen_ended = false;
  // What earlier configuration streams of the agent received (they ended and were reopened).
  std::vector<ReceivedConfig> earlier_configs;
};

// Arrivals are stamped with the steady clock but reported as system time, so the difference is
// taken once here. With steady at 1,000 s and system at 1,700,000,000 s, an arrival at steady
// 1,005 s is reported as 1,700,000,005 s. Later adjustments of the system clock are not followed.
Fleet::Fleet(FleetOptions options)
    : options_(std::move(options)),
      clock_offset_(std::chrono::system_clock::now().time_since_epoch() -
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::steady_clock::now().time_since_epoch())) {}

Fleet::~Fleet() {
  // Tunnels and streams first: each waits for its call to end.
  for (std::unique_ptr<Member>& m : members_) {
    m->tunnel.reset();
    m->stream.reset();
  }
}

// Also replaces a tunnel that ended. It must be called without the fleet's mutex, which the
// observer locks for each envelope.
void Fleet::OpenTunnel(Member* m) {
  const auto period = std::chrono::seconds(options_.heartbeat_secs - 1);
  m->tunnel = m->agent->OpenTunnel(script_);
  m->tunnel->SetRecording(false);
  m->tunnel->SetObserver([this, m, period](const ReceivedEnvelope& e) {
    const std::lock_guard<std::mutex> lock(mutex_);
    switch (e.message.message_type_case()) {
      case TunnelKind::kNoopRequest:
        // With heartbeat_secs at 5 the period is 4 s, so pings arriving at 10.000 s and 14.030 s
        // give a lateness of 30,000 microseconds. An early ping gives a negative value.
        if (measuring_ && m->last_ping.has_value()) {
          lateness_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
              e.arrived - *m->last_ping - period));
        }
        m->last_ping = e.arrived;
        break;
      case TunnelKind::kGetRedfishEthernetInterfacesRequest:
        // Counted once per member: a repeated request, say on a reopened tunnel, would otherwise
        // lower opening_ for a member that no longer holds a place in the ramp.
        if (!m->announced) {
          m->announced = true;
          --opening_;
          ++done_;
          announced_.notify_all();
        }
        break;
      case TunnelKind::kConfigChangedEvent:
        change_events_.push_back(
            FleetArrival{m->agent_id, e.message.config_changed_event().config_id(),
                         std::chrono::system_clock::time_point(
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 e.arrived.time_since_epoch()) +
                             clock_offset_)});
        break;
      default:
        break;
    }
  });
  // Comes after the observer is set, since the request that marks the member as announced is
  // counted only there.
  m->tunnel->Announce(m->agent_id);
}

// Returns true once `done` holds and false at the deadline. `done` is evaluated with the mutex
// held, so it may read the counters but must not lock. The wait is cut into slices of at most
// kReopenEvery, so that refused tunnels are retried even when no announcement wakes it.
bool Fleet::WaitWhileOpening(std::chrono::steady_clock::time_point deadline,
                             absl::FunctionRef<bool()> done) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + kReopenEvery);
      if (announced_.wait_until(lock, until, [&done] { return done(); })) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Called after the lock's scope has closed, because the sweep locks the same non-recursive
    // mutex.
    ReopenRefusedTunnels();
  }
}

void Fleet::ReopenRefusedTunnels() {
  std::vector<Member*> waiting;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::unique_ptr<Member>& m : members_) {
      if (!m->announced) waiting.push_back(m.get());
    }
  }
  // The tunnel's own lock is taken without the fleet's: its observer takes them the other way.
  // A tunnel is replaced a sweep after it was seen ended, well after its library callbacks ran.
  int reopened = 0;
  for (Member* m : waiting) {
    // A zero timeout only polls: no value means that the tunnel is still running.
    if (!m->tunnel->WaitForDone(absl::ZeroDuration()).has_value()) continue;
    if (!m->tunnel_seen_ended) {
      m->tunnel_seen_ended = true;
      continue;
    }
    m->tunnel_seen_ended = false;
    // When the stream ended as well, the agent connects anew and opens both (its connection
    // may be gone; see ReopenEnded).
    if (!m->source_address.empty() && m->stream->WaitForDone(absl::ZeroDuration()).has_value()) {
      // Both calls are closed before the agent they were opened from is replaced.
      m->tunnel.reset();
      m->stream.reset();
      m->agent =
          std::make_unique<SimulatedAgent>(options_.address, options_.api_key, m->source_address);
      m->stream = m->agent->OpenConfigStream(m->agent_id);
    }
    OpenTunnel(m);
    ++reopened;
  }
  // Only this count changes: a reopened member is still unannounced, so it keeps its place in
  // opening_ until its request arrives.
  const std::lock_guard<std::mutex> lock(mutex_);
  reopened_tunnels_ += reopened;
}

// Opens every member, waits until all have announced, then until each stream has received a
// configuration; one deadline covers all three steps. With a ramp of 2, the third agent waits
// until one of the first two has announced. A ramp of 0 lets nobody in, and a non-empty fleet then
// fails at the deadline.
bool Fleet::Start(absl::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(timeout);
  agent_v1::TunnelAgentToServer busses;
  busses.mutable_i2c_find_busses_response()->add_adapters()->set_name("i2c-1");
  script_.answers[TunnelKind::kI2CFindBussesRequest] = Answer::Reply(busses);

  members_.reserve(options_.agent_ids.size());
  for (size_t i = 0; i < options_.agent_ids.size(); ++i) {
    const std::string& agent_id = options_.agent_ids[i];
    if (!WaitWhileOpening(deadline,
                          [this] { return opening_ < static_cast<size_t>(options_.ramp); })) {
      return false;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Raised before the tunnel opens, since the observer may lower it from another thread before
      // OpenTunnel returns.
      ++opening_;
    }
    auto member = std::make_unique<Member>();
    Member* m = member.get();
    m->agent_id = agent_id;
    if (i < options_.source_addresses.size()) m->source_address = options_.source_addresses[i];
    m->agent =
        std::make_unique<SimulatedAgent>(options_.address, options_.api_key, m->source_address);
    m->stream = m->agent->OpenConfigStream(agent_id);
    OpenTunnel(m);
    // The member joins the list only with its stream and tunnel set, because the sweeps
    // dereference both without a check.
    const std::lock_guard<std::mutex> lock(mutex_);
    members_.push_back(std::move(member));
  }
  {
    const bool all =
        WaitWhileOpening(deadline, [this] { return done_ == options_.agent_ids.size(); });
    const std::lock_guard<std::mutex> lock(mutex_);
    // From now on the observers only count pings and events.
    for (std::unique_ptr<Member>& m : members_) m->announced = true;
    if (!all) return false;
  }
  for (;;) {
    size_t waiting = 0;
    for (std::unique_ptr<Member>& m : members_) {
      // A stream that has received something is passed over here even if it has ended since;
      // ReopenEnded picks that up. One that ended with nothing received is opened again and still
      // counts as waiting until the next round.
      if (!m->stream->Received().empty()) continue;
      ++waiting;
      if (m->stream->WaitForDone(absl::ZeroDuration()).has_value()) {
        m->stream = m->agent->OpenConfigStream(m->agent_id);
        const std::lock_guard<std::mutex> lock(mutex_);
        ++reopened_;
      }
    }
    if (waiting == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    absl::SleepFor(absl::Milliseconds(500));
  }
}

void Fleet::StartMeasuring() {
  const std::lock_guard<std::mutex> lock(mutex_);
  measuring_ = true;
  // Forgetting the last ping makes the next one a mere starting point, so no interval that began
  // before measuring is sampled.
  for (std::unique_ptr<Member>& m : members_) m->last_ping.reset();
}

// Returns how many members had a call replaced, not how many calls: a member whose stream and
// tunnel both ended adds one here and one to ended_, but two to the end reasons.
int Fleet::ReopenEnded() {
  std::vector<Member*> members;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::unique_ptr<Member>& m : members_) members.push_back(m.get());
  }
  int reopened = 0;
  for (Member* m : members) {
    const std::optional<::grpc::Status> stream_done = m->stream->WaitForDone(absl::ZeroDuration());
    const std::optional<::grpc::Status> tunnel_done = m->tunnel->WaitForDone(absl::ZeroDuration());
    if (!stream_done.has_value() && !tunnel_done.has_value()) continue;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++ended_;
      CountEnd("stream", stream_done);
      CountEnd("tunnel", tunnel_done);
    }
    // The configurations received so far are kept: the report counts each agent's arrivals.
    if (stream_done.has_value()) {
      // Read before the stream is replaced below, as its received list goes with it.
      std::vector<ReceivedConfig> seen = m->stream->Received();
      m->earlier_configs.insert(m->earlier_configs.end(), seen.begin(), seen.end());
    }
    // A connection made by the agent itself is not made again by the library: when both calls
    // ended and one of them for want of it, the agent connects anew and opens both.
    const auto lost = [](const std::optional<::grpc::Status>& done) {
      return done.has_value() && done->error_code() == ::grpc::StatusCode::UNAVAILABLE;
    };
    if (!m->source_address.empty() && stream_done.has_value() && tunnel_done.has_value() &&
        (lost(stream_done) || lost(tunnel_done))) {
      m->tunnel.reset();
      m->stream.reset();
      m->agent =
          std::make_unique<SimulatedAgent>(options_.address, options_.api_key, m->source_address);
    }
    if (stream_done.has_value()) m->stream = m->agent->OpenConfigStream(m->agent_id);
    if (tunnel_done.has_value()) OpenTunnel(m);
    ++reopened;
  }
  return reopened;
}

// The caller holds the mutex. No value means that the call still runs and nothing is counted. The
// key joins call, status code and message, so an UNAVAILABLE stream is counted under "stream 14 "
// followed by its message.
void Fleet::CountEnd(const char* call, const std::optional<::grpc::Status>& done) {
  if (!done.has_value()) return;
  ++end_reasons_[std::string(call) + " " + std::to_string(done->error_code()) + " " +
                 done->error_message()];
}

FleetReport Fleet::Report() {
  FleetReport report;
  std::vector<Member*> members;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    report.ping_lateness = lateness_;
    report.change_events = change_events_;
    report.reopened = reopened_;
    report.reopened_tunnels = reopened_tunnels_;
    report.ended = ended_;
    report.end_reasons = end_reasons_;
    for (std::unique_ptr<Member>& m : members_) members.push_back(m.get());
  }
  for (Member* m : members) {
    std::vector<ReceivedConfig> configs = m->earlier_configs;
    const std::vector<ReceivedConfig> current = m->stream->Received();
    configs.insert(configs.end(), current.begin(), current.end());
    // Only the very first configuration across all of an agent's streams is left out. One from an
    // ended stream and two from the current one give two arrivals, including the first of the
    // reopened stream.
    for (size_t i = 1; i < configs.size(); ++i) {  // the first is the one sent at opening
      report.configs.push_back(
          FleetArrival{m->agent_id, configs[i].config.id(),
                       std::chrono::system_clock::time_point(
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               configs[i].arrived.time_since_epoch()) +
                           clock_offset_)});
    }
    const std::optional<::grpc::Status> stream_done = m->stream->WaitForDone(absl::ZeroDuration());
    const std::optional<::grpc::Status> tunnel_done = m->tunnel->WaitForDone(absl::ZeroDuration());
    // Ends that ReopenEnded has not handled yet are added to the report's copy alone, so a later
    // Report or ReopenEnded does not count them twice.
    if (stream_done.has_value() || tunnel_done.has_value()) ++report.ended;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [call, done] : {std::pair{"stream", &stream_done}, {"tunnel", &tunnel_done}}) {
      if (done->has_value()) {
        ++report.end_reasons[std::string(call) + " " + std::to_string((*done)->error_code()) + " " +
                             (*done)->error_message()];
      }
    }
  }
  return report;
}

}  // namespace vornal::testing::agentsim
