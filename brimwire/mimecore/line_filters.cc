/*
 * Filters text whose only state between chunks is a number: the columns left on the line, the last
 * unpaired line-break character, or how much of a CR LF has just passed. The script passes that
 * number as the first argument and gets the new one as the second result. A nil chunk marks the
 * end of the text, where the wrapping filters close an open line and the others add nothing.
 * Characters are split off with NextChar, so a multi-byte character takes one column.
 */
#include "brimwire/mimecore/functions.h"
#include "brimwire/mimecore/tables.h"

namespace vornal::mimecore {
namespace {

constexpr int kCr = '\r';
constexpr int kLf = '\n';

// A line counter argument: a number, a text that reads as one, anything else 0.
lua_Number CounterArg(lua_State* L, int index) { return lua_tonumber(L, index); }

// The text form of any value, as tostring gives it.
const char* AnyText(lua_State* L, int index, size_t* length) {
  if (lua_isstring(L, index)) return lua_tolstring(L, index, length);
  lua_getglobal(L, "tostring");
  if (lua_isfunction(L, -1)) {
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    if (lua_isstring(L, -1)) {
      // The text replaces the argument on the stack, which keeps it alive while the caller reads
      // it.
      lua_replace(L, index);
      return lua_tolstring(L, index, length);
    }
  }
  lua_pop(L, 1);
  *length = 0;
  return "";
}

template <typename Visit>
void ForEachChar(const char* text, size_t length, Visit visit) {
  while (length > 0) {
    const Utf8Char ch = NextChar(text, length);
    visit(ch);
    text += ch.size;
    length -= ch.size;
  }
}

}  // namespace

int qpwrpFn(lua_State* L) {
  lua_Number left = CounterArg(L, 1);
  // Only a real number sets the length here; a numeric string leaves it at 76, whereas wrpFn
  // accepts one.
  const lua_Number length = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : 76;
  if (lua_isnoneornil(L, 2)) {
    // Fewer columns left than a full line has means that the line is already begun.
    if (left < length) {
      lua_pushliteral(L, "=\r\n");
    } else {
      lua_pushnil(L);
    }
    lua_pushnumber(L, length);
    return 2;
  }
  size_t size = 0;
  // Read before luaL_buffinit, because AnyText pushes and pops values and an active buffer uses
  // the stack too.
  const char* text = AnyText(L, 2, &size);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  ForEachChar(text, size, [&](const Utf8Char& ch) {
    switch (ch.ascii()) {
      case kLf:
        luaL_addlstring(&out, "\r\n", 2);
        left = length;
        return;
      case kCr:
        return;
      case '=':
        // Room for a whole escape, or a soft break first.
        if (left <= 3) {
          // With 2 columns left, 'a=41' puts only 'a' on the line; the escape starts the next one
          // and leaves 76 - 3 = 73.
          luaL_addlstring(&out, "=\r\n", 3);
          left = length;
        }
        luaL_addchar(&out, '=');
        left--;
        return;
      default:
        // The last column is kept for the '=' of a soft break.
        if (left <= 1) {
          luaL_addlstring(&out, "=\r\n", 3);
          left = length;
        }
        AddChar(&out, ch.bytes, ch.size, ch.valid);
        left--;
    }
  });
  luaL_pushresult(&out);
  lua_pushnumber(L, left);
  return 2;
}

int wrpFn(lua_State* L) {
  lua_Number left = CounterArg(L, 1);
  const lua_Number length = luaL_optnumber(L, 3, 76);
  if (lua_isnoneornil(L, 2)) {
    if (left < length) {
      lua_pushliteral(L, "\r\n");
    } else {
      lua_pushnil(L);
    }
    lua_pushnumber(L, length);
    return 2;
  }
  size_t size = 0;
  const char* text = ChunkArg(L, 2, &size);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  ForEachChar(text, size, [&](const Utf8Char& ch) {
    switch (ch.ascii()) {
      case kLf:
        luaL_addlstring(&out, "\r\n", 2);
        left = length;
        return;
      case kCr:
        return;
      default:
        // The break waits for a character that needs it: 'abc' at length 2 gives "ab", a break,
        // then "c" with 1 column left.
        if (left <= 0) {
          luaL_addlstring(&out, "\r\n", 2);
          left = length;
        }
        AddChar(&out, ch.bytes, ch.size, ch.valid);
        left--;
    }
  });
  luaL_pushresult(&out);
  lua_pushnumber(L, left);
  return 2;
}

int eolFn(lua_State* L) {
  // A context of 13 or 10 is a CR or LF whose marker is already written; other values mean that
  // none is pending.
  lua_Integer context = luaL_optinteger(L, 1, 1);
  size_t marker_length = 0;
  const char* marker = luaL_optlstring(L, 3, "\r\n", &marker_length);
  if (lua_isnoneornil(L, 2)) {
    lua_pushnil(L);
    lua_pushnumber(L, 0);
    return 2;
  }
  size_t size = 0;
  const char* text = ChunkArg(L, 2, &size);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  ForEachChar(text, size, [&](const Utf8Char& ch) {
    const int c = ch.ascii();
    // In CR LF, the CR writes the marker and the LF only completes the pair. In CR CR, each writes
    // one.
    if (c == kCr || c == kLf) {
      if (context == kCr || context == kLf) {
        // The second half of a pair, or a repeated break.
        if (c == context) luaL_addlstring(&out, marker, marker_length);
        context = 0;
      } else {
        luaL_addlstring(&out, marker, marker_length);
        context = c;
      }
      return;
    }
    AddChar(&out, ch.bytes, ch.size, ch.valid);
    context = 0;
  });
  luaL_pushresult(&out);
  lua_pushinteger(L, context);
  return 2;
}

int dotFn(lua_State* L) {
  // State 1 follows a CR and state 2 a CR LF, so only in state 2 does the next character begin a
  // line.
  lua_Number state = CounterArg(L, 1);
  if (lua_isnoneornil(L, 2)) {
    lua_pushnil(L);
    lua_pushnumber(L, state);
    return 2;
  }
  size_t size = 0;
  const char* text = ChunkArg(L, 2, &size);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  ForEachChar(text, size, [&](const Utf8Char& ch) {
    AddChar(&out, ch.bytes, ch.size, ch.valid);
    switch (ch.ascii()) {
      case kCr:
        state = 1;
        return;
      case kLf:
        state = state == 1 ? 2 : 0;
        return;
      case '.':
        // A dot at the start of a line is doubled, so that a line holding a single dot can't end
        // an SMTP message early.
        if (state == 2) luaL_addchar(&out, '.');
        state = 0;
        return;
      default:
        state = 0;
    }
  });
  luaL_pushresult(&out);
  lua_pushnumber(L, state);
  return 2;
}

}  // namespace vornal::mimecore
