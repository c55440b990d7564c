#ifndef VORNAL_PKG_EMAIL_MAIL_QUEUE_H_
#define VORNAL_PKG_EMAIL_MAIL_QUEUE_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "pkg/email/mailer.h"

namespace vornal::email {

// The outgoing mail of the process, sent by threads of its own: whoever has a message to send
// queues it and either goes on or waits (parked, on a fiber) for its `done`, so that the relay
// sees at most `senders` deliveries at once however many requests come, and no request holds a
// thread while a slow relay takes its time. At most `max_queued` messages wait; past them a
// message is refused at once.
//
// Each message's `done` runs on a sender thread with the delivery's result (the mailer's
// error unchanged), or with Cancelled when the queue is destroyed before its turn.
//
// Thread-safety: Enqueue() from any thread. Destruction waits for the deliveries under way.
class MailQueue {
 public:
  using Done = std::function<void(const absl::Status&)>;

  static constexpr size_t kMaxQueued = 1000;
  static constexpr size_t kSenders = 2;

  // `mailer` is not owned and must outlive the queue.
  explicit MailQueue(Mailer& mailer, size_t max_queued = kMaxQueued, size_t senders = kSenders);
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // Queues `message` to `to`; ResourceExhausted when `max_queued` messages wait already.
  absl::Status Enqueue(Recipient to, std::string message, Done done);

 private:
  struct Queued {
    Recipient to;
    std::string message;
    Done done;
  };

  void Send();

  Mailer& mailer_;
  const size_t max_queued_;
  absl::Mutex mu_;
  std::deque<Queued> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> senders_;
};

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_MAIL_QUEUE_H_
