/*
 * Plays the client end of a bidirectional gRPC stream for tests. A message read into incoming_
 * reaches OnReadDone, which asks AnswerFor for the scripted reply, records the message, runs the
 * observer and then sends the reply at once or through a process-wide timer thread. Outgoing
 * messages pass through Enqueue into one queue, from which WriteNextLocked starts a single write
 * at a time. mutex_ guards the script, the records, the queue and the state flags, and changed_
 * wakes the waiting methods. The call ends in OnDone, which the destructor waits for.
 */
#include "tests/agent_simulator/tunnel_session.h"

#include <queue>
#include <thread>
#include <utility>

namespace vornal::testing::agentsim {
namespace agent_v1 = agent::v1;
namespace {

// Runs delayed answers at their time, on one thread for every tunnel of the process.
class Delayer {
 public:
  static Delayer& Get() {
    static Delayer* delayer = new Delayer();  // never destroyed: tunnels may outlive main
    return *delayer;
  }
  // The sequence number keeps items with equal times in the order they were added. The
  // notification lets Loop shorten its wait when the new item is due before the one it sleeps for.
  void At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    const std::lock_guard<std::mutex> lock(mutex_);
    items_.push(Item{when, seq_++, std::move(fn)});
    changed_.notify_all();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point when;
    std::uint64_t seq;
    std::function<void()> fn;
    // Orders later items as greater, so that with std::greater the queue's top is the earliest
    // item. Of two items due at the same time with seq 4 and 5, the one with 4 runs first.
    bool operator>(const Item& other) const {
      return when != other.when ? when > other.when : seq > other.seq;
    }
  };
  Delayer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (items_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // Copied because wait_until releases the lock, and a push in that time may move the queue's
      // items.
      const auto when = items_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        changed_.wait_until(lock, when);
        // Looks at the top again instead of running it, as an earlier item may have arrived during
        // the wait.
        continue;
      }
      // Copied rather than moved, since top() gives only const access.
      std::function<void()> fn = items_.top().fn;
      items_.pop();
      // Runs fn without the lock, so that other threads, and fn itself, can call At meanwhile. All
      // items share this thread, so a slow fn holds back those due after it.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> items_;
  std::uint64_t seq_ = 0;
};

template <typename Predicate>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               absl::Duration timeout, Predicate predicate) {
  // Returns the predicate's value, so a condition that comes true right at the deadline still
  // counts as met.
  return cv.wait_for(lock, absl::ToChronoNanoseconds(timeout), predicate);
}

}  // namespace

Answer Answer::Reply(agent_v1::TunnelAgentToServer reply, absl::Duration delay) {
  Answer answer;
  answer.mode = Mode::kReply;
  answer.reply = std::move(reply);
  answer.delay = delay;
  return answer;
}

Answer Answer::Error(int code, std::string message, absl::Duration delay) {
  Answer answer;
  answer.mode = Mode::kError;
  answer.code = code;
  answer.message = std::move(message);
  answer.delay = delay;
  return answer;
}

Answer Answer::Silence() {
  Answer answer;
  answer.mode = Mode::kSilence;
  return answer;
}

// Lets delayed answers reach the tunnel only while it exists.
struct SimulatedTunnel::Alive {
  std::mutex mutex;
  SimulatedTunnel* tunnel = nullptr;
};

SimulatedTunnel::SimulatedTunnel(agent_v1::Agent::Stub& stub, const std::string& authorization,
                                 TunnelScript script)
    : alive_(std::make_shared<Alive>()), script_(std::move(script)) {
  alive_->tunnel = this;
  ctx_.AddMetadata("authorization", authorization);
  if (script_.gzip) ctx_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  stub.async()->Tunnel(&ctx_, this);
  StartRead(&incoming_);
  // Writes start from outside the reactions too (Announce, Send from any thread): the hold
  // keeps the call from finishing under them until the reads ended (OnReadDone).
  AddHold();
  // Comes last because reactions may run on library threads as soon as the call starts. The read
  // started above is held back until this point.
  StartCall();
}

// Clearing the pointer under its mutex first waits for a delayed answer that is just being sent,
// and makes later ones do nothing. The cancel then ends the pending read, which gives back the
// hold and lets OnDone run; without it the wait could last as long as the server keeps the call
// open.
SimulatedTunnel::~SimulatedTunnel() {
  {
    const std::lock_guard<std::mutex> lock(alive_->mutex);
    alive_->tunnel = nullptr;
  }
  ctx_.TryCancel();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_.has_value(); });
}

void SimulatedTunnel::Announce(const std::string& agent_id) {
  agent_v1::TunnelAgentToServer envelope;
  envelope.mutable_set_agent_id_request()->set_agent_id(agent_id);
  Send(std::move(envelope));
}

void SimulatedTunnel::SendRaw(const agent_v1::TunnelAgentToServer& envelope) { Enqueue(envelope); }

// The lock is released before Enqueue, which takes mutex_ itself. The id is used up and returned
// even if Enqueue drops the envelope because the call is ending.
std::uint64_t SimulatedTunnel::Send(agent_v1::TunnelAgentToServer envelope) {
  std::uint64_t id = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
  }
  envelope.set_id(id);
  Enqueue(std::move(envelope));
  return id;
}

// An answer already picked for an earlier request, even one still waiting for its delay, stays as
// it was, because AnswerFor hands out copies.
void SimulatedTunnel::SetAnswer(TunnelKind kind, Answer answer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  script_.answers[kind] = std::move(answer);
}

// Matters only while the script has no entry for kNoopRequest, since AnswerFor looks there first.
void SimulatedTunnel::SetAnswerPings(bool answer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  answer_pings_ = answer;
}

void SimulatedTunnel::SetObserver(std::function<void(const ReceivedEnvelope&)> observer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// Turning it off keeps the earlier records, but WaitForReceived and WaitForCount then miss new
// envelopes, as they search only received_.
void SimulatedTunnel::SetRecording(bool record) {
  const std::lock_guard<std::mutex> lock(mutex_);
  record_ = record;
}

// Silently drops the envelope once the call is done, the reads ended or HalfClose was called. If a
// write is in flight, OnWriteDone picks the envelope up later.
void SimulatedTunnel::Enqueue(agent_v1::TunnelAgentToServer envelope) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (done_.has_value() || reads_ended_ || half_close_) return;
  outgoing_.push_back(std::move(envelope));
  if (!writing_) WriteNextLocked();
}

// gRPC allows one write in flight and reads the message through the pointer, so the front element
// stays queued until OnWriteDone. closed_ makes sure the end of writing is signalled only once.
void SimulatedTunnel::WriteNextLocked() {
  if (!outgoing_.empty()) {
    writing_ = true;
    StartWrite(&outgoing_.front());
  } else if (half_close_ && !closed_) {
    closed_ = true;
    StartWritesDone();
  }
}

// With a write in flight this only sets the flag. With three envelopes queued, OnWriteDone sends
// all three before WriteNextLocked finds the queue empty and closes the sending side.
void SimulatedTunnel::HalfClose() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (half_close_) return;
  half_close_ = true;
  if (!writing_ && !done_.has_value() && !reads_ended_) WriteNextLocked();
}

void SimulatedTunnel::Cancel() { ctx_.TryCancel(); }

void SimulatedTunnel::OnWriteDone(bool ok) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
  if (!ok) return;  // the call broke; OnDone follows
  outgoing_.pop_front();
  WriteNextLocked();
}

// REQUIRES: mutex_ held. An entry in script_.answers wins over the built-in replies, and its
// silence becomes nullopt, so the caller sees only replies and errors.
std::optional<Answer> SimulatedTunnel::AnswerFor(const agent_v1::TunnelServerToAgent& request) {
  const TunnelKind kind = request.message_type_case();
  if (const auto it = script_.answers.find(kind); it != script_.answers.end()) {
    if (it->second.mode == Answer::Mode::kSilence) return std::nullopt;
    return it->second;
  }
  agent_v1::TunnelAgentToServer reply;
  switch (kind) {
    case agent_v1::TunnelServerToAgent::kNoopRequest:
      if (!answer_pings_) return std::nullopt;
      reply.mutable_noop_response();
      return Answer::Reply(std::move(reply));
    case agent_v1::TunnelServerToAgent::kGetRedfishComputerSystemRequest:
      *reply.mutable_get_redfish_computer_system_response()->mutable_computer_system() =
          script_.computer_system;
      return Answer::Reply(std::move(reply));
    case agent_v1::TunnelServerToAgent::kGetRedfishEthernetInterfacesRequest:
      for (const redfish::v1::EthernetInterface& interface : script_.ethernet_interfaces) {
        *reply.mutable_get_redfish_ethernet_interfaces_response()->add_interfaces() = interface;
      }
      // Selects the response type even when the script lists no interfaces; otherwise the reply
      // would carry no payload at all.
      reply.mutable_get_redfish_ethernet_interfaces_response();
      return Answer::Reply(std::move(reply));
    default:
      return std::nullopt;
  }
}

void SimulatedTunnel::OnReadDone(bool ok) {
  if (!ok) {
    // The call ended: no write starts from outside a reaction any more, and OnDone follows
    // once the hold is gone.
    {
      // Set under mutex_ before the hold is given back: Enqueue and HalfClose check the flag and
      // start their write under the same lock, so none can start after RemoveHold.
      const std::lock_guard<std::mutex> lock(mutex_);
      reads_ended_ = true;
    }
    RemoveHold();
    return;
  }
  // A copy, because the next StartRead fills incoming_ again.
  ReceivedEnvelope received{incoming_, std::chrono::steady_clock::now()};
  std::optional<Answer> answer;
  std::function<void(const ReceivedEnvelope&)> observer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    answer = AnswerFor(received.message);
    observer = observer_;
    if (record_) received_.push_back(received);
    changed_.notify_all();
  }
  // Called without mutex_, so the observer may use this object's methods. The answer is already
  // chosen, so a SetAnswer made here takes effect from the next request.
  if (observer) observer(received);
  if (answer.has_value()) {
    agent_v1::TunnelAgentToServer envelope;
    if (answer->mode == Answer::Mode::kError) {
      envelope.mutable_error()->set_code(answer->code);
      envelope.mutable_error()->set_message(answer->message);
    } else {
      envelope = answer->reply;
    }
    envelope.set_response_to_id(received.message.id());
    if (answer->delay <= absl::ZeroDuration()) {
      Send(std::move(envelope));
    } else {
      // Counted from arrival, not from now: a request that arrived at 1.0 s with a delay of 200 ms
      // is answered at 1.2 s, however long the observer took up to then.
      Delayer::Get().At(received.arrived + absl::ToChronoNanoseconds(answer->delay),
                        [alive = alive_, envelope = std::move(envelope)]() mutable {
                          // Held during Send, so the destructor cannot finish while the tunnel is
                          // in use here.
                          const std::lock_guard<std::mutex> lock(alive->mutex);
                          if (alive->tunnel != nullptr) alive->tunnel->Send(std::move(envelope));
                        });
    }
  }
  // Started last, so envelopes are handled one at a time and in order; a slow observer delays the
  // next read.
  StartRead(&incoming_);
}

void SimulatedTunnel::OnDone(const ::grpc::Status& status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  done_ = status;
  // Notifies under the lock, so a waiting destructor cannot go on to destroy changed_ before this
  // call returns.
  changed_.notify_all();
}

std::optional<::grpc::Status> SimulatedTunnel::WaitForDone(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntil(changed_, lock, timeout, [this] { return done_.has_value(); })) {
    return std::nullopt;
  }
  return done_;
}

std::vector<ReceivedEnvelope> SimulatedTunnel::Received() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Positions in this list differ from those in Received(), so they do not fit the `from` of
// WaitForReceived.
std::vector<ReceivedEnvelope> SimulatedTunnel::ReceivedOf(TunnelKind kind) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedEnvelope> of_kind;
  for (const ReceivedEnvelope& r : received_) {
    if (r.message.message_type_case() == kind) of_kind.push_back(r);
  }
  return of_kind;
}

std::optional<ReceivedEnvelope> SimulatedTunnel::WaitForReceived(TunnelKind kind,
                                                                 absl::Duration timeout,
                                                                 size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<ReceivedEnvelope> found;
  // The result can be ignored because found stays empty on time-out. Each wake-up searches again
  // from `from`, and an envelope recorded earlier is found without waiting.
  WaitUntil(changed_, lock, timeout, [this, kind, from, &found] {
    for (size_t i = from; i < received_.size(); ++i) {
      if (received_[i].message.message_type_case() == kind) {
        found = received_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts from the start of recording, not from this call: with three pings recorded, n = 3 returns
// true at once.
bool SimulatedTunnel::WaitForCount(TunnelKind kind, size_t n, absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return WaitUntil(changed_, lock, timeout, [this, kind, n] {
    size_t count = 0;
    for (const ReceivedEnvelope& r : received_) {
      if (r.message.message_type_case() == kind) ++count;
    }
    return count >= n;
  });
}

}  // namespace vornal::testing::agentsim
