#include "brimwire/socketexcept/socket_except.h"

#include "brimwire/lua/raise.h"
#include "lua.hpp"

namespace vornal::socketexcept {

const std::string_view kExceptLua =
    R"lua(-- socket.except: exceptions for code written in LuaSocket's style.
--
-- A try function answers its arguments when the first one is a true value; otherwise it
-- runs its finalizer (whose own errors are ignored) and raises an exception wrapping its
-- second argument. A protected function answers nil and the wrapped value for such an
-- exception, and raises every other error again as it was raised.

local base = _G
local _M = {}

-- The one metatable that marks exceptions; no script gets hold of it except through
-- getmetatable on an exception.
local exception = {}
exception.__tostring = function(e)
  return base.tostring(e[1])
end

local function wrap(value)
  return base.setmetatable({value}, exception)
end

local function nothing() end

function _M.newtry(finalizer)
  if finalizer == nil then finalizer = nothing end
  return function(...)
    local ok = ...
    if ok then return ... end
    base.pcall(finalizer)
    base.error(wrap((base.select(2, ...))), 0)
  end
end

local function finish(ok, ...)
  if ok then return ... end
  local err = ...
  if base.getmetatable(err) == exception then
    return nil, err[1]
  end
  base.error(err, 0)
end

function _M.protect(func)
  return function(...)
    return finish(base.pcall(func, ...))
  end
end

return _M
)lua";

int Loader(lua_State* L) {
  if (luaL_loadbuffer(L, kExceptLua.data(), kExceptLua.size(), "@except.lua") != 0 ||
      lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    const char* text = lua_tostring(L, -1);
    brimwire::RaiseError(L, "Error loading except.lua: %s", text != nullptr ? text : "?");
  }
  return 1;
}

}  // namespace vornal::socketexcept
