#include "pkg/lua/sandbox.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "lua.hpp"
#include "pkg/lua/libraries.h"

namespace vornal::lua {
namespace {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `body` on a new thread with a stack of kSandboxStackBytes and waits for it; runs it
// here when no such thread can be had.
void RunOnLargeStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kSandboxStackBytes) == 0) {
      started = pthread_create(
                    &thread, &attr,
                    [](void* arg) -> void* {
                      (*static_cast<const std::function<void()>*>(arg))();
                      return nullptr;
                    },
                    const_cast<std::function<void()>*>(&body)) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    body();
  }
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : options_(options) {}

absl::StatusOr<std::unique_ptr<Sandbox>> Sandbox::Create(SandboxOptions options) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox(options));
  sandbox->state_ = lua_newstate(&Sandbox::Allocate, sandbox.get());
  if (sandbox->state_ == nullptr) {
    return absl::ResourceExhaustedError("not enough memory for a Lua state");
  }
  absl::Status opened;
  RunOnLargeStack([&sandbox, &opened] {
    lua_State* L = sandbox->state_;
    lua_pushcfunction(L, [](lua_State* L) -> int {
      OpenSandboxLibraries(L);
      return 0;
    });
    if (lua_pcall(L, 0, 0, 0) != 0) {
      opened = absl::ResourceExhaustedError(
          absl::StrCat("opening the Lua libraries: ", lua_tostring(L, -1)));
      lua_pop(L, 1);
    }
  });
  if (!opened.ok()) return opened;
  sandbox->Arm();
  return sandbox;
}

Sandbox::~Sandbox() {
  if (state_ != nullptr) lua_close(state_);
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
  if (nsize > osize && nsize - osize > sandbox->memory_left()) return nullptr;
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) return nullptr;
  sandbox->used_ = sandbox->used_ - osize + nsize;
  return block;
}

void Sandbox::Arm() { lua_sethook(state_, &Sandbox::Hook, LUA_MASKCOUNT, kHookInstructions); }

void Sandbox::Hook(lua_State* L, lua_Debug* /*ar*/) {
  Sandbox* sandbox = From(L);
  if (sandbox == nullptr || !sandbox->Expired()) return;
  // From now on every call, of a native too, ends at once.
  lua_sethook(L, &Sandbox::Hook, LUA_MASKCALL | LUA_MASKCOUNT, 1);
  RaiseDeadline(L);
}

Sandbox* Sandbox::From(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != &Sandbox::Allocate) return nullptr;
  return static_cast<Sandbox*>(ud);
}

absl::Duration Sandbox::TimeLeft() const {
  if (deadline_ns_ == 0) return absl::InfiniteDuration();
  return absl::Nanoseconds(deadline_ns_ - MonotonicNanos());
}

bool Sandbox::Expired() {
  if (!expired_ && deadline_ns_ != 0 && MonotonicNanos() >= deadline_ns_) expired_ = true;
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

void Sandbox::Preload(const char* name, lua_CFunction loader) {
  lua_getglobal(state_, "package");
  lua_getfield(state_, -1, "preload");
  lua_pushcfunction(state_, loader);
  lua_setfield(state_, -2, name);
  lua_pop(state_, 2);
}

absl::StatusOr<int> Sandbox::Run(std::string_view text, std::string_view chunk_name) {
  lua_State* L = state_;
  const int base = lua_gettop(L);
  if (!text.empty() && text[0] == LUA_SIGNATURE[0]) {
    return absl::InvalidArgumentError("binary chunks are not allowed");
  }
  const std::string name(chunk_name);
  absl::Status status;
  int results = 0;
  expired_ = false;
  deadline_ns_ = MonotonicNanos() + absl::ToInt64Nanoseconds(options_.time_limit);
  Arm();
  RunOnLargeStack([&] {
    if (luaL_loadbuffer(L, text.data(), text.size(), name.c_str()) != 0) {
      status = absl::InvalidArgumentError(lua_isstring(L, -1) ? lua_tostring(L, -1)
                                                              : "the script does not compile");
      lua_settop(L, base);
      return;
    }
    if (lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      const char* message = lua_tostring(L, -1);
      std::string error = message != nullptr ? message : "(error object is not a string)";
      status = Expired() ? absl::DeadlineExceededError(error) : absl::UnknownError(error);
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
  index = index < 0 ? lua_gettop(state_) + 1 + index : index;
  lua_pushlstring(state_, key.data(), key.size());
  lua_rawget(state_, index);
}

void Sandbox::TrackDescriptor(int fd) { descriptors_.insert(fd); }

int Sandbox::CloseDescriptor(int fd) {
  descriptors_.erase(fd);
  return ::close(fd);
}

void TrackDescriptor(lua_State* L, int fd) {
  if (Sandbox* sandbox = Sandbox::From(L); sandbox != nullptr) sandbox->TrackDescriptor(fd);
}

int CloseDescriptor(lua_State* L, int fd) {
  if (Sandbox* sandbox = Sandbox::From(L); sandbox != nullptr) {
    return sandbox->CloseDescriptor(fd);
  }
  return ::close(fd);
}

}  // namespace vornal::lua
