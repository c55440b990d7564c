#include "pkg/lua/libraries.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "lua.hpp"
#include "pkg/log/log.h"
#include "pkg/lua/limits.h"
#include "pkg/lua/sandbox.h"
#include "pkg/lua/string_patterns.h"

namespace vornal::lua {
namespace {

constexpr char kBinaryRefused[] = "binary chunks are not allowed";

// A protected call's failure becomes the run's end once the deadline has passed, so that no
// script catches its way past it.
void PassOnDeadline(lua_State* L) {
  Sandbox* sandbox = Sandbox::From(L);
  if (sandbox != nullptr && sandbox->Expired()) Sandbox::RaiseDeadline(L);
}

int SandboxPcall(lua_State* L) {
  luaL_checkany(L, 1);
  const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  if (status != 0) PassOnDeadline(L);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

// The error handler of an xpcall, with the script's handler as upvalue. An error raised by the
// deadline hook leaves the interpreter's hooks off while the handler runs, so past the deadline
// the script's handler is not run at all: it could loop unchecked.
int XpcallHandler(lua_State* L) {
  Sandbox* sandbox = Sandbox::From(L);
  if (sandbox != nullptr && sandbox->Expired()) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int SandboxXpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  lua_pushcclosure(L, XpcallHandler, 1);
  lua_insert(L, 1);  // the handler below the function
  const int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  if (status != 0) PassOnDeadline(L);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

// coroutine.resume with the library's own as upvalue: a coroutine that ran into the deadline
// ends its resumer too.
int SandboxResume(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  if (lua_gettop(L) > 0 && lua_isboolean(L, 1) && !lua_toboolean(L, 1)) PassOnDeadline(L);
  return lua_gettop(L);
}

// The chunk text of a load: the string, or the pieces that a reader function answers.
int LoadText(lua_State* L, const char* text, size_t length, const char* name) {
  if (length > 0 && text[0] == LUA_SIGNATURE[0]) {
    lua_pushnil(L);
    lua_pushstring(L, kBinaryRefused);
    return 2;
  }
  if (luaL_loadbuffer(L, text, length, name) == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

int SandboxLoadstring(lua_State* L) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const char* name = luaL_optstring(L, 2, text);
  return LoadText(L, text, length, name);
}

int SandboxLoad(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  const char* name = luaL_optstring(L, 2, "=(load)");
  lua_settop(L, 2);
  // The pieces are gathered in the interpreter's memory, under the state's cap.
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (;;) {
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_isstring(L, -1)) {
      lua_pop(L, 1);
      luaL_pushresult(&buffer);
      lua_pushnil(L);
      lua_pushstring(L, "reader function must return a string");
      return 2;
    }
    if (lua_objlen(L, -1) == 0) {
      lua_pop(L, 1);
      break;
    }
    luaL_addvalue(&buffer);
  }
  luaL_pushresult(&buffer);
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return LoadText(L, text, length, name);
}

// print(...) goes to the server log: a script must not write to the process's own output,
// where it could forge log lines.
int SandboxPrint(lua_State* L) {
  const int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  const int to_string = lua_gettop(L);
  std::string output;
  for (int i = 1; i <= n && output.size() < kPrintLimit; ++i) {
    lua_pushvalue(L, to_string);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    if (text == nullptr) {
      return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    }
    if (i > 1) output.push_back('\t');
    output.append(text, length < kPrintLimit ? length : kPrintLimit);
    lua_pop(L, 1);
  }
  if (output.size() > kPrintLimit) output.resize(kPrintLimit);
  log::Debug("Lambda printed", {{"output", output}});
  return 0;
}

int SandboxGetenv(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_pushnil(L);
  return 1;
}

// string.rep in pieces: the interpreter's own appends the text n times in one native call, so
// that string.rep("", 2^31 - 1) alone runs for seconds past any deadline. The result is
// gathered in interpreter memory (under the cap), a buffer's room at a time, with the deadline
// checked every mebibyte.
int SandboxRep(lua_State* L) {
  constexpr size_t kCheckBytes = size_t{1} << 20;
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const lua_Integer count = luaL_checkinteger(L, 2);
  if (count <= 0 || length == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  const size_t times = static_cast<size_t>(count);
  if (times > (~size_t{0} >> 1) / length) return luaL_error(L, "not enough memory");
  size_t left = length * times;
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  size_t position = 0;  // in `text`
  size_t unchecked = 0;
  while (left > 0) {
    char* room = luaL_prepbuffer(&buffer);
    const size_t size = std::min<size_t>(LUAL_BUFFERSIZE, left);
    for (size_t filled = 0; filled < size;) {
      const size_t piece = std::min(size - filled, length - position);
      std::memcpy(room + filled, text + position, piece);
      filled += piece;
      position = position + piece == length ? 0 : position + piece;
    }
    luaL_addsize(&buffer, size);
    left -= size;
    if ((unchecked += size) >= kCheckBytes) {
      unchecked = 0;
      Sandbox::CheckDeadline(L);
    }
  }
  luaL_pushresult(&buffer);
  return 1;
}

// The comparison of table.sort without a function of the script's: the interpreter's sort
// makes its comparisons inside one native call, which no instruction hook interrupts, and its
// quicksort can be driven to quadratic time.
int SortLess(lua_State* L) {
  Sandbox::CheckDeadline(L);
  lua_pushboolean(L, lua_lessthan(L, 1, 2));
  return 1;
}

// table.sort with the library's own as upvalue 1 and SortLess as upvalue 2.
int SandboxSort(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  if (lua_isnoneornil(L, 2)) {
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(2));
  }
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 0);
  return 0;
}

void OpenLibrary(lua_State* L, lua_CFunction open, const char* name) {
  lua_pushcfunction(L, open);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

void SetGlobalFunction(lua_State* L, const char* name, lua_CFunction function) {
  lua_pushcfunction(L, function);
  lua_setglobal(L, name);
}

}  // namespace

int OpenSandboxLibraries(lua_State* L) {
  OpenLibrary(L, luaopen_base, "");
  OpenLibrary(L, luaopen_package, LUA_LOADLIBNAME);
  OpenLibrary(L, luaopen_table, LUA_TABLIBNAME);
  OpenLibrary(L, luaopen_string, LUA_STRLIBNAME);
  OpenLibrary(L, luaopen_math, LUA_MATHLIBNAME);
  OpenLibrary(L, luaopen_os, LUA_OSLIBNAME);
  // The debug library is never opened: it could remove the deadline hook.

  // Base library: no files, text chunks only, protected calls that the deadline passes.
  lua_pushnil(L);
  lua_setglobal(L, "dofile");
  lua_pushnil(L);
  lua_setglobal(L, "loadfile");
  // newproxy makes userdata whose metatable a script fills, __gc included: a finaliser runs
  // with the hooks off, past any deadline. gcinfo goes with it (collectgarbage answers it).
  lua_pushnil(L);
  lua_setglobal(L, "newproxy");
  lua_pushnil(L);
  lua_setglobal(L, "gcinfo");
  SetGlobalFunction(L, "load", SandboxLoad);
  SetGlobalFunction(L, "loadstring", SandboxLoadstring);
  SetGlobalFunction(L, "pcall", SandboxPcall);
  SetGlobalFunction(L, "xpcall", SandboxXpcall);
  SetGlobalFunction(L, "print", SandboxPrint);

  lua_getglobal(L, "coroutine");
  lua_getfield(L, -1, "resume");
  lua_pushcclosure(L, SandboxResume, 1);
  lua_setfield(L, -2, "resume");
  lua_pop(L, 1);

  // package: only package.preload finds modules.
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaders");
  for (int i = static_cast<int>(lua_objlen(L, -1)); i > 1; --i) {
    lua_pushnil(L);
    lua_rawseti(L, -2, i);
  }
  lua_pop(L, 1);
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "path");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);

  // string: our own pattern matcher, no dump.
  lua_getglobal(L, "string");
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  lua_pushcfunction(L, SandboxRep);
  lua_setfield(L, -2, "rep");
  RegisterPatternFunctions(L);
  lua_pop(L, 1);

  lua_getglobal(L, "table");
  lua_getfield(L, -1, "sort");
  lua_pushcfunction(L, SortLess);
  lua_pushcclosure(L, SandboxSort, 2);
  lua_setfield(L, -2, "sort");
  lua_pop(L, 1);

  // os: time and date only.
  lua_getglobal(L, "os");
  lua_newtable(L);
  for (const char* name : {"time", "date", "clock", "difftime"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_pushcfunction(L, SandboxGetenv);
  lua_setfield(L, -2, "getenv");
  // require("os") must find the reduced table too.
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_pushvalue(L, -2);
  lua_setfield(L, -2, "os");
  lua_pop(L, 1);
  lua_setglobal(L, "os");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_setglobal(L, "io");
  return 0;
}

}  // namespace vornal::lua
