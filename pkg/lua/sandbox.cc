/*
 * Builds a Lua state with its own allocator and instruction hook, and runs script text in it under
 * a memory cap and a deadline. Create takes a thread with a large stack, opens the state there and
 * arms the hook; Run sets the deadline, compiles and calls the chunk on that thread, and turns
 * failures into statuses. The allocator's user data holds the sandbox's address, by which the hook
 * and the natives find it. expired_ holds from the deadline until the next Run clears it.
 */
#include "pkg/lua/sandbox.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "lua.hpp"
#include "pkg/log/log.h"
#include "pkg/lua/large_stack.h"
#include "pkg/lua/libraries.h"
#include "pkg/lua/protected_call.h"

namespace vornal::lua {
namespace {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr char kDescriptorsFull[] = "too many open descriptors: a script may hold at most 64";
static_assert(kMaxDescriptors == 64, "kDescriptorsFull names the cap");

// Every call into a sandboxed state runs protected, so this is never reached; should it be,
// the line says why the process ends.
int Panic(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "no message";
  log::Error("Lua state failed outside a protected call", {{"error", std::string(message)}});
  return 0;
}

// The text of the error object on top of L's stack, made without the interpreter: at the cap
// a conversion by lua_tostring would allocate.
std::string ErrorText(lua_State* L) {
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      return std::string(text, length);
    }
    case LUA_TNUMBER: {
      char text[64];
      std::snprintf(text, sizeof(text), LUA_NUMBER_FMT, lua_tonumber(L, -1));
      return text;
    }
    default:
      return "(error object is not a string)";
  }
}

// Marks the host's calls into a sandbox for the allocator.
class Hosting {
 public:
  // Remembers the earlier value and puts it back at the end, so a guard nested in another does not
  // end the outer one's reserve early.
  explicit Hosting(bool* flag) : flag_(flag), before_(*flag) { *flag_ = true; }
  ~Hosting() { *flag_ = before_; }
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

 private:
  bool* const flag_;
  const bool before_;
};

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {}

absl::StatusOr<std::unique_ptr<Sandbox>> Sandbox::Create(SandboxOptions options) {
  // On the heap from the start: the state keeps this address as its allocator data, and moving the
  // unique_ptr out does not change it.
  std::unique_ptr<Sandbox> sandbox(new Sandbox(options));
  absl::StatusOr<std::unique_ptr<LargeStack>> stack = LargeStack::Acquire(
      absl::Now() + options.time_limit, options.owner,
      options.reclaimable ? LargeStack::Hold::kReclaimable : LargeStack::Hold::kKept);
  if (!stack.ok()) return stack.status();
  sandbox->stack_ = *std::move(stack);
  // Declared after `sandbox`, so on an early return the flag is reset before the object that holds
  // it goes.
  Hosting hosting(&sandbox->hosting_);
  std::string error;
  // Made on the thread that runs and closes it, whose malloc arena it then keeps to.
  sandbox->stack_->Run([&sandbox, &error] {
    lua_State* L = lua_newstate(&Sandbox::Allocate, sandbox.get());
    sandbox->state_ = L;
    if (L == nullptr) return;
    lua_atpanic(L, &Panic);
    const int opened = lua_cpcall(
        L,
        [](lua_State* L) -> int {
          OpenSandboxLibraries(L);
          PrepareProtectedCalls(L);
          return 0;
        },
        nullptr);
    if (opened != 0) {
      error = ErrorText(L);
      lua_pop(L, 1);
    }
  });
  if (sandbox->state_ == nullptr) {
    return absl::ResourceExhaustedError("not enough memory for a Lua state");
  }
  if (!error.empty()) {
    return absl::ResourceExhaustedError(absl::StrCat("opening the Lua libraries: ", error));
  }
  sandbox->Arm();
  return sandbox;
}

Sandbox::~Sandbox() {
  if (state_ != nullptr) {
    // Closing frees every object; on the large stack as every other call into the state.
    Hosting hosting(&hosting_);
    lua_State* L = state_;
    stack_->Run([L] { lua_close(L); });
  }
  // After lua_close, so that finalisers can still close their own descriptors through
  // CloseDescriptor, which takes them out of this set.
  for (int fd : descriptors_) ::close(fd);
}

void* Sandbox::Allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* sandbox = static_cast<Sandbox*>(ud);
  if (nsize == 0) {
    std::free(ptr);
    sandbox->used_ -= osize;
    return nullptr;
  }
  // The interpreter reports a null answer as "not enough memory"; shrinking never fails.
  if (nsize > osize) {
    // Only growth is charged: with a cap of 100 and 90 used, growing a block from 30 to 45 needs
    // 15 where 10 are left, so it is refused and the old block stays. used_ may exceed the plain
    // cap after the host drew on its reserve; a bare subtraction would then wrap around.
    const size_t cap = sandbox->options_.memory_limit + (sandbox->hosting_ ? kHostReserve : 0);
    const size_t left = sandbox->used_ >= cap ? 0 : cap - sandbox->used_;
    if (nsize - osize > left) return nullptr;
  }
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) return nullptr;
  sandbox->used_ = sandbox->used_ - osize + nsize;
  return block;
}

void Sandbox::Arm() { lua_sethook(state_, &Sandbox::Hook, LUA_MASKCOUNT, kHookInstructions); }

// Runs once per kHookInstructions instructions, so the clock is not read at each one. A hook
// belongs to one coroutine, but expired_ is shared, so the others raise at their own next hook.
void Sandbox::Hook(lua_State* L, lua_Debug* /*ar*/) {
  Sandbox* sandbox = From(L);
  if (sandbox == nullptr || !sandbox->Expired()) return;
  // From now on every call, of a native too, ends at once.
  lua_sethook(L, &Sandbox::Hook, LUA_MASKCALL | LUA_MASKCOUNT, 1);
  RaiseDeadline(L);
}

Sandbox* Sandbox::From(lua_State* L) {
  void* ud = nullptr;
  // The allocator tells a sandbox's state from others; coroutines share the one of their main
  // state, so they lead to the same sandbox.
  if (lua_getallocf(L, &ud) != &Sandbox::Allocate) return nullptr;
  return static_cast<Sandbox*>(ud);
}

absl::Duration Sandbox::TimeLeft() const {
  if (deadline_ns_ == 0) return absl::InfiniteDuration();
  return absl::Nanoseconds(deadline_ns_ - MonotonicNanos());
}

bool Sandbox::Expired() {
  // Taken back, the run ends by the same path as at its deadline, which no script can catch.
  if (!expired_ && deadline_ns_ != 0 && (MonotonicNanos() >= deadline_ns_ || stack_->TakenBack())) {
    expired_ = true;
  }
  return expired_;
}

void Sandbox::CheckDeadline(lua_State* L) {
  Sandbox* sandbox = From(L);
  if (sandbox != nullptr && sandbox->Expired()) RaiseDeadline(L);
}

void Sandbox::RaiseDeadline(lua_State* L) {
  Sandbox* sandbox = From(L);
  const std::string text =
      sandbox == nullptr ? std::string("script exceeded its time limit") : sandbox->DeadlineText();
  luaL_where(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  lua_concat(L, 2);
  lua_error(L);
  std::abort();  // lua_error does not return
}

std::string Sandbox::DeadlineText() const {
  return absl::StrCat("script exceeded its time limit of ",
                      absl::FormatDuration(options_.time_limit));
}

bool Sandbox::Preload(const char* name, lua_CFunction loader) {
  Hosting hosting(&hosting_);
  // The body answers no values, and what it leaves on its own stack is dropped. Any raise comes
  // back as -1, also when a script has set `package` to nil.
  const int done = ProtectedCall(state_, 0, [name, loader](lua_State* L) {
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, loader);
    lua_setfield(L, -2, name);
    return 0;
  });
  if (done < 0) lua_pop(state_, 1);
  return done >= 0;
}

absl::StatusOr<int> Sandbox::Run(std::string_view text, std::string_view chunk_name) {
  lua_State* L = state_;
  const int base = lua_gettop(L);
  // The interpreter tells a precompiled chunk by this first byte, so such text is turned away
  // before luaL_loadbuffer can see it.
  if (!text.empty() && text[0] == LUA_SIGNATURE[0]) {
    return absl::InvalidArgumentError("binary chunks are not allowed");
  }
  const std::string name(chunk_name);
  absl::Status status;
  int results = 0;
  expired_ = false;
  deadline_ns_ = MonotonicNanos() + absl::ToInt64Nanoseconds(options_.time_limit);
  // An earlier run that expired left the hook firing at each call and instruction; this puts the
  // wide interval back.
  Arm();
  stack_->Run([&] {
    if (luaL_loadbuffer(L, text.data(), text.size(), name.c_str()) != 0) {
      status = absl::InvalidArgumentError(lua_type(L, -1) == LUA_TSTRING
                                              ? ErrorText(L)
                                              : std::string("the script does not compile"));
      lua_settop(L, base);
      return;
    }
    if (lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      const std::string error = ErrorText(L);
      // Asked first, because Expired() is true for a sandbox taken back too and would report a
      // missed deadline.
      if (stack_->TakenBack()) {
        status = absl::ResourceExhaustedError(kEverySandboxAtWork);
      } else {
        status = Expired() ? absl::DeadlineExceededError(error) : absl::UnknownError(error);
      }
      lua_settop(L, base);
      return;
    }
    results = lua_gettop(L) - base;
  });
  deadline_ns_ = 0;
  if (!status.ok()) return status;
  return results;
}

void Sandbox::PushRawField(int index, std::string_view key) {
  if (!lua_istable(state_, index)) {
    lua_pushnil(state_);
    return;
  }
  Hosting hosting(&hosting_);
  // Making the key's string may allocate.
  lua_pushvalue(state_, index);
  // The copy pushed above becomes slot 1 of the body. It is taken before anything else is pushed,
  // so a negative `index` still names the table.
  const int pushed = ProtectedCall(state_, 1, [key](lua_State* L) {
    lua_pushlstring(L, key.data(), key.size());
    lua_rawget(L, 1);
    return 1;
  });
  if (pushed < 0) {
    lua_pop(state_, 1);
    lua_pushnil(state_);
  }
}

bool Sandbox::TrackDescriptor(int fd) {
  if (descriptors_full()) {
    ::close(fd);
    return false;
  }
  descriptors_.insert(fd);
  return true;
}

int Sandbox::CloseDescriptor(int fd) {
  // Forgotten first: were the number left in the set, the destructor would close it again, when it
  // may already name another file.
  descriptors_.erase(fd);
  return ::close(fd);
}

void TrackDescriptor(lua_State* L, int fd) {
  Sandbox* sandbox = Sandbox::From(L);
  if (sandbox != nullptr && !sandbox->TrackDescriptor(fd)) luaL_error(L, kDescriptorsFull);
}

void CheckDescriptorRoom(lua_State* L) {
  const Sandbox* sandbox = Sandbox::From(L);
  if (sandbox != nullptr && sandbox->descriptors_full()) luaL_error(L, kDescriptorsFull);
}

int CloseDescriptor(lua_State* L, int fd) {
  if (Sandbox* sandbox = Sandbox::From(L); sandbox != nullptr) {
    return sandbox->CloseDescriptor(fd);
  }
  return ::close(fd);
}

}  // namespace vornal::lua
