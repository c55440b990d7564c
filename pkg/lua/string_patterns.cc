/*
 * Implements Lua's find, match, gmatch and gsub as C functions that read their arguments from the
 * Lua stack and drive a PatternMatcher over the subject. The matcher tries one start position at a
 * time, so each function has its own loop that moves the start, calls Reset before every Match and
 * turns the end pointer into results. Find goes round the matcher when the pattern can be searched
 * as plain text. The entry points and the gmatch iterator look at the sandbox deadline before they
 * search.
 */
#include "pkg/lua/string_patterns.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lua.hpp"
#include "pkg/lua/pattern_match.h"
#include "pkg/lua/sandbox.h"

namespace vornal::lua {
namespace {

// A pattern with none of these characters matches only itself, which lets find use the plain
// search.
constexpr char kSpecials[] = "^$*+?.([%-";

// Turns a Lua position, where negative values count from the end, into a 1-based one. With length
// 5, -1 gives 5, while -7 gives -1 and is cut to 0. Positions past the end are left for the caller
// to limit.
ptrdiff_t RelativePosition(ptrdiff_t position, size_t length) {
  if (position < 0) position += static_cast<ptrdiff_t>(length) + 1;
  return position >= 0 ? position : 0;
}

// Plain search of `needle` in `haystack`; an empty needle is found at once. glibc's memmem
// takes linear time (two-way); the text is searched in windows, with the deadline looked at
// between them, so that no single search runs long past it.
const char* FindPlain(lua_State* L, const char* haystack, size_t length, const char* needle,
                      size_t needle_length) {
  constexpr size_t kWindow = size_t{4} << 20;
  if (needle_length == 0) return haystack;
  if (needle_length > length) return nullptr;
  // Starts of the candidates in one window; each window also reads the needle's length past
  // its last start.
  const size_t starts = std::max(kWindow, needle_length);
  // Cannot wrap, since a needle longer than the text has already returned.
  const size_t last_start = length - needle_length;
  for (size_t first = 0; first <= last_start; first += starts) {
    const size_t count = std::min(starts, last_start - first + 1);
    // Adjacent windows overlap by needle_length - 1 bytes, so a match across a boundary is still
    // found. For 10 MiB of text and a 3-byte needle, the windows begin at 0, 4 and 8 MiB, and the
    // last reads exactly to the end. As a window has at least needle_length starts, the overlap at
    // most doubles the bytes read.
    const void* at = memmem(haystack + first, count + needle_length - 1, needle, needle_length);
    if (at != nullptr) return static_cast<const char*>(at);
    Sandbox::CheckDeadline(L);
  }
  return nullptr;
}

int FindOrMatch(lua_State* L, bool find) {
  Sandbox::CheckDeadline(L);
  size_t length = 0;
  size_t pattern_length = 0;
  const char* s = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checklstring(L, 2, &pattern_length);
  // Zero-based from here on: position 0, or one before the start, becomes -1 and is raised to 0
  // below.
  ptrdiff_t init = RelativePosition(luaL_optinteger(L, 3, 1), length) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<size_t>(init) > length) {
    init = static_cast<ptrdiff_t>(length);
  }
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    const char* at = FindPlain(L, s + init, length - static_cast<size_t>(init), p, pattern_length);
    if (at != nullptr) {
      lua_pushinteger(L, at - s + 1);
      // The inclusive 1-based end. An empty needle found at position 3 gives 3 and 2.
      lua_pushinteger(L, at - s + static_cast<ptrdiff_t>(pattern_length));
      return 2;
    }
    lua_pushnil(L);
    return 1;
  }
  PatternMatcher matcher(L, s, length);
  const bool anchored = *p == '^';
  if (anchored) p++;
  const char* start = s + init;
  // The subject's end is itself tried as a start, so a pattern that can match nothing still
  // succeeds there. An anchored pattern gets one attempt, at init.
  do {
    matcher.Reset();
    const char* end = matcher.Match(start, p);
    if (end != nullptr) {
      if (find) {
        lua_pushinteger(L, start - s + 1);
        lua_pushinteger(L, end - s);
        // The two positions already pushed count as results ahead of the captures.
        return matcher.PushCaptures(nullptr, nullptr) + 2;
      }
      return matcher.PushCaptures(start, end);
    }
  } while (start++ < matcher.source_end() && !anchored);
  lua_pushnil(L);
  return 1;
}

int Find(lua_State* L) { return FindOrMatch(L, true); }
int Match(lua_State* L) { return FindOrMatch(L, false); }

// The iterator of gmatch; upvalues: subject, pattern, position of the next attempt.
int GmatchNext(lua_State* L) {
  Sandbox::CheckDeadline(L);
  size_t length = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &length);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  PatternMatcher matcher(L, s, length);
  // The third upvalue is a zero-based offset. It may lie one past the end after an empty match
  // there, in which case the loop does not run and the iteration ends.
  for (const char* start = s + lua_tointeger(L, lua_upvalueindex(3)); start <= matcher.source_end();
       start++) {
    matcher.Reset();
    const char* end = matcher.Match(start, p);
    if (end != nullptr) {
      lua_Integer next = end - s;
      if (end == start) next++;  // an empty match moves on by one
      // Saved before the captures are pushed, because lua_replace takes its value from the top of
      // the stack.
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return matcher.PushCaptures(start, end);
    }
  }
  return 0;
}

int Gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // The closure takes the top three values as upvalues, so extra arguments must go first to leave
  // subject, pattern and offset 0 in that order.
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, GmatchNext, 3);
  return 1;
}

// Appends the replacement text (argument 3) for the match s..e, with its "%n" references.
void AddReplacementText(PatternMatcher& matcher, lua_State* L, luaL_Buffer* buffer, const char* s,
                        const char* e) {
  size_t length = 0;
  const char* text = lua_tolstring(L, 3, &length);
  // Charged for every match, before the copying, by the text's length: 100 bytes cost 1 + 3 = 4.
  matcher.Charge(1 + (length >> 5));
  for (size_t i = 0; i < length; i++) {
    if (text[i] != '%') {
      luaL_addchar(buffer, text[i]);
      continue;
    }
    i++;  // skip the escape
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      luaL_addchar(buffer, text[i]);
    } else if (text[i] == '0') {
      luaL_addlstring(buffer, s, static_cast<size_t>(e - s));
    } else {
      // Captures are indexed from zero, so "%1" asks for 0. The pushed value is then popped into
      // the buffer.
      matcher.PushCapture(text[i] - '1', s, e);
      luaL_addvalue(buffer);
    }
  }
}

// Gsub has already limited argument 3 to these four types. The function and table cases leave one
// value on the stack, which the code after the switch checks and moves into the buffer.
void AddReplacement(PatternMatcher& matcher, lua_State* L, luaL_Buffer* buffer, const char* s,
                    const char* e) {
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      AddReplacementText(matcher, L, buffer, s, e);
      return;
    case LUA_TFUNCTION: {
      matcher.Charge(1);
      lua_pushvalue(L, 3);
      const int n = matcher.PushCaptures(s, e);
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      matcher.PushCapture(0, s, e);
      lua_gettable(L, 3);
      break;
  }
  if (!lua_toboolean(L, -1)) {
    // nil or false: the match stays as it was.
    lua_pop(L, 1);
    lua_pushlstring(L, s, static_cast<size_t>(e - s));
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(buffer);
}

int Gsub(lua_State* L) {
  Sandbox::CheckDeadline(L);
  size_t length = 0;
  const char* src = luaL_checklstring(L, 1, &length);
  const char* p = luaL_checkstring(L, 2);
  const int replacement_type = lua_type(L, 3);
  // By default, enough for one match at each byte and one at the end: 4 for "abc".
  const int max_count = luaL_optint(L, 4, static_cast<int>(length) + 1);
  const bool anchored = *p == '^';
  if (anchored) p++;
  luaL_argcheck(L,
                replacement_type == LUA_TNUMBER || replacement_type == LUA_TSTRING ||
                    replacement_type == LUA_TFUNCTION || replacement_type == LUA_TTABLE,
                3, "string/function/table expected");
  // Fixes the arguments at indexes 1 to 4 before the buffer starts, since the buffer may keep
  // pieces on the stack above them.
  lua_settop(L, 4);
  PatternMatcher matcher(L, src, length);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  int count = 0;
  while (count < max_count) {
    matcher.Reset();
    const char* end = matcher.Match(src, p);
    if (end != nullptr) {
      count++;
      AddReplacement(matcher, L, &buffer, src, end);
    }
    // A non-empty match is skipped whole; after an empty or failed one, a byte is copied so that
    // the loop advances. Replacing "b*" by "-" in "abc" gives "-a--c-" with count 4.
    if (end != nullptr && end > src) {
      src = end;
    } else if (src < matcher.source_end()) {
      luaL_addchar(&buffer, *src++);
    } else {
      break;
    }
    if (anchored) break;
  }
  // Copies what is left when the limit or an anchor ended the loop early; with a limit of 0 that
  // is the whole subject.
  luaL_addlstring(&buffer, src, static_cast<size_t>(matcher.source_end() - src));
  luaL_pushresult(&buffer);
  lua_pushinteger(L, count);
  return 2;
}

}  // namespace

void RegisterPatternFunctions(lua_State* L) {
  // Each lua_setfield pops its function, so the table is back on top for the next pair.
  lua_pushcfunction(L, Find);
  lua_setfield(L, -2, "find");
  lua_pushcfunction(L, Match);
  lua_setfield(L, -2, "match");
  lua_pushcfunction(L, Gmatch);
  lua_setfield(L, -2, "gmatch");
  lua_pushcfunction(L, Gsub);
  lua_setfield(L, -2, "gsub");
}

}  // namespace vornal::lua
