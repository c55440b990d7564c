#ifndef VORNAL_PKG_LUA_SANDBOX_H_
#define VORNAL_PKG_LUA_SANDBOX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pkg/lua/large_stack.h"
#include "pkg/lua/limits.h"

struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);

namespace vornal::lua {

struct SandboxOptions {
  size_t memory_limit = kMemoryLimit;
  absl::Duration time_limit = kRunTimeLimit;
  // When false, natives refuse outbound connections to loopback, link-local and private
  // addresses (see network_policy.h).
  bool allow_private_addresses = false;
  // The user the sandbox runs for, whose fair share of the process's sandboxes it counts in
  // (see LargeStack::Acquire). Empty: the server's own work.
  std::string owner = std::string();
  // A script check, whose sandbox may be taken back for another user that waits for one (see
  // LargeStack::Acquire); a lambda run's never is.
  bool reclaimable = false;
};

// A restricted Lua 5.1 state for scripts that users write: the base library without file
// access, `newproxy` or `gcinfo`, `package` loading only preloaded modules, `table`, `string`
// (with our own pattern matcher and `rep`, without `dump`), `math`, `coroutine`, a reduced
// `os`, an empty `io`; no debug library; text chunks only. Its allocator caps the memory, an
// instruction hook ends the run at its deadline (and no pcall can catch that end), and every
// descriptor that its natives open is recorded here, capped at kMaxDescriptors and closed with
// the state.
//
// No script-made value can carry a finaliser (the interpreter runs finalisers with its hooks
// off, out of the deadline's reach): scripts cannot make userdata, and the metatables of
// native objects are closed to them. Every call of the host into the state runs protected and
// may draw on kHostReserve beyond the cap, so that no failure there reaches the interpreter's
// panic, which would end the process.
//
// Thread-safety: none; one thread at a time uses a sandbox. Each holds a thread with a large
// stack for its life (see large_stack.h), on which Create(), Run() and the destructor do their
// work and wait for it; Create() waits up to the time limit for one to come free, and answers
// ResourceExhausted when none does.
class Sandbox {
 public:
  static absl::StatusOr<std::unique_ptr<Sandbox>> Create(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  lua_State* state() const { return state_; }

  // Makes `require(name)` call `loader`. Answers false when the state had no memory for it.
  bool Preload(const char* name, lua_CFunction loader);

  // Runs `text` as one chunk in protected mode; the deadline is now + the time limit. The
  // results stay on the stack; answers their count, or the error's text as Unknown
  // (InvalidArgument for a chunk that does not compile, DeadlineExceeded for a run that hit
  // its deadline, ResourceExhausted for one whose sandbox was taken back).
  absl::StatusOr<int> Run(std::string_view text, std::string_view chunk_name = "=lambda");

  // Pushes field `key` of the table at stack slot `index` as it is stored: no metamethod of the
  // script's runs (a script could otherwise run code, or loop, outside the run's deadline).
  // Pushes nil when the value at `index` is no table, or when even the reserve could not hold
  // the key.
  void PushRawField(int index, std::string_view key);

  // The sandbox that owns `L` (a coroutine's state too), or null for a state not made here.
  static Sandbox* From(lua_State* L);

  // Time until the run's deadline (measured on the monotonic clock); infinite outside Run(),
  // zero or less once it has passed.
  absl::Duration TimeLeft() const;
  absl::Duration time_limit() const { return options_.time_limit; }
  bool allow_private_addresses() const { return options_.allow_private_addresses; }
  size_t memory_used() const { return used_; }
  size_t memory_limit() const { return options_.memory_limit; }
  // Bytes that may still be allocated.
  size_t memory_left() const {
    return used_ >= options_.memory_limit ? 0 : options_.memory_limit - used_;
  }

  // True once the deadline has passed, or the sandbox was taken back while it runs; from then
  // on every hook and native raises.
  bool Expired();

  // Raises the deadline error in `L` when its sandbox's deadline has passed; does nothing for
  // other states. Natives call it on entry and after every wait.
  static void CheckDeadline(lua_State* L);
  // Raises the deadline error.
  [[noreturn]] static void RaiseDeadline(lua_State* L);
  // "script exceeded its time limit of 30s".
  std::string DeadlineText() const;

  // The descriptor record: a native that opens a descriptor hands it here; closing goes
  // through CloseDescriptor. Whatever is left is closed with the state. A descriptor past
  // kMaxDescriptors is closed at once and refused (false).
  bool TrackDescriptor(int fd);
  bool descriptors_full() const { return descriptors_.size() >= kMaxDescriptors; }
  // Closes `fd` and forgets it; answers close()'s result (0, or -1 with errno set).
  int CloseDescriptor(int fd);
  size_t open_descriptors() const { return descriptors_.size(); }

 private:
  explicit Sandbox(SandboxOptions options);
  static void* Allocate(void* ud, void* ptr, size_t osize, size_t nsize);
  static void Hook(lua_State* L, struct lua_Debug* ar);
  void Arm();

  const SandboxOptions options_;
  lua_State* state_ = nullptr;
  size_t used_ = 0;
  // Nanoseconds of the monotonic clock; 0 outside Run().
  int64_t deadline_ns_ = 0;
  bool expired_ = false;
  // True while the host (not the script) calls into the state: the allocator then allows
  // kHostReserve beyond the cap.
  bool hosting_ = false;
  absl::flat_hash_set<int> descriptors_;
  // The thread every call into the state runs on; it goes back after the state closed.
  std::unique_ptr<LargeStack> stack_;
};

// For natives that take any descriptor from a state that may not be a sandbox: tracks it when
// `L` belongs to one. Past the sandbox's cap the descriptor is closed and the error raised.
// REQUIRES: no C++ object with a destructor is alive in the caller's frame.
void TrackDescriptor(lua_State* L, int fd);
int CloseDescriptor(lua_State* L, int fd);
// Raises the cap's error when `L`'s sandbox holds as many descriptors as it may; natives call
// it before they open one.
void CheckDescriptorRoom(lua_State* L);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_SANDBOX_H_
