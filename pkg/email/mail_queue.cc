#include "pkg/email/mail_queue.h"

#include <utility>

namespace vornal::email {

MailQueue::MailQueue(Mailer& mailer, size_t max_queued, size_t senders)
    : mailer_(mailer), max_queued_(max_queued) {
  for (size_t i = 0; i < senders; ++i) senders_.emplace_back([this] { Send(); });
}

MailQueue::~MailQueue() {
  std::deque<Queued> left;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    left.swap(queue_);
  }
  for (std::thread& sender : senders_) sender.join();
  for (Queued& queued : left) {
    if (queued.done) queued.done(absl::CancelledError("The mail queue was stopped"));
  }
}

absl::Status MailQueue::Enqueue(Recipient to, std::string message, Done done) {
  absl::MutexLock lock(&mu_);
  if (stopping_ || queue_.size() >= max_queued_) {
    return absl::ResourceExhaustedError("Too many mails are waiting to be sent; try again later");
  }
  queue_.push_back({std::move(to), std::move(message), std::move(done)});
  return absl::OkStatus();
}

void MailQueue::Send() {
  for (;;) {
    Queued next;
    {
      absl::MutexLock lock(&mu_);
      const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || !queue_.empty();
      };
      mu_.Await(absl::Condition(&ready));
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    const absl::Status sent = mailer_.SendEmail(next.to, next.message);
    if (next.done) next.done(sent);
  }
}

}  // namespace vornal::email
