#ifndef VORNAL_CMD_API_STORAGE_REDIS_SUBSCRIPTION_H_
#define VORNAL_CMD_API_STORAGE_REDIS_SUBSCRIPTION_H_

#include <cstdint>

namespace vornal::redis {

class Subscriber;

// One handler's registration with the Subscriber; ends when destroyed or cancelled. Once
// Cancel() (or the destructor) returns, the handler is not running and will not run again,
// except when Cancel() is called from inside the handler itself.
//
// REQUIRES: the Subscriber outlives every Subscription it gave. Thread-safety: one owner;
// it may be cancelled from any thread.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  void Cancel();
  bool active() const { return owner_ != nullptr; }

 private:
  friend class Subscriber;
  Subscription(Subscriber* owner, uint64_t id) : owner_(owner), id_(id) {}

  Subscriber* owner_ = nullptr;
  uint64_t id_ = 0;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_SUBSCRIPTION_H_
