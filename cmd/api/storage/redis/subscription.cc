#include "cmd/api/storage/redis/subscription.h"

#include <utility>

#include "cmd/api/storage/redis/subscriber.h"

namespace vornal::redis {

Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->Remove(id_);
}

}  // namespace vornal::redis
