/*
 * Encodes and decodes Base64 in atoms: three bytes become four characters, and four characters
 * become one to three bytes. The exported functions run the first argument, then the second,
 * through one atom. If there is a second argument, the unfinished atom is the second result, for
 * the caller to put before its next chunk; otherwise the input ends there.
 */
#include <cstring>

#include "brimwire/mimecore/functions.h"
#include "brimwire/mimecore/tables.h"

namespace vornal::mimecore {
namespace {

// Holds at most two bytes between calls, since b64encode empties it on the third.
struct B64Atom {
  unsigned char bytes[3];
  size_t size = 0;
};

void b64encode(B64Atom& atom, unsigned char c, luaL_Buffer* out) {
  atom.bytes[atom.size++] = c;
  if (atom.size < 3) return;
  // 'abc' packs to 0x616263, whose 6-bit groups 24, 22, 9 and 35 pick Y, W, J and j.
  const unsigned value = (atom.bytes[0] << 16) | (atom.bytes[1] << 8) | atom.bytes[2];
  char code[4] = {kB64Base[(value >> 18) & 63], kB64Base[(value >> 12) & 63],
                  kB64Base[(value >> 6) & 63], kB64Base[value & 63]};
  luaL_addlstring(out, code, 4);
  atom.size = 0;
}

// Missing bytes count as zero bits: 'a' gives 0x610000, groups 24 and 16, hence "YQ==".
void b64pad(const B64Atom& atom, luaL_Buffer* out) {
  if (atom.size == 0) return;
  const unsigned value = (atom.bytes[0] << 16) | (atom.size > 1 ? atom.bytes[1] << 8 : 0);
  char code[4] = {kB64Base[(value >> 18) & 63], kB64Base[(value >> 12) & 63],
                  atom.size > 1 ? kB64Base[(value >> 6) & 63] : '=', '='};
  luaL_addlstring(out, code, 4);
}

struct Unb64Atom {
  char chars[4];
  size_t size = 0;
};

void b64decode(Unb64Atom& atom, char c, luaL_Buffer* out) {
  const auto& unbase = B64Unbase();
  // Line breaks and other characters outside the alphabet are skipped, but '=' takes a place in
  // the atom.
  if (unbase[static_cast<unsigned char>(c)] == kNotInAlphabet && c != '=') return;
  atom.chars[atom.size++] = c;
  if (atom.size < 4) return;
  unsigned value = 0;
  for (char a : atom.chars) value = (value << 6) | unbase[static_cast<unsigned char>(a)];
  const char bytes[3] = {static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                         static_cast<char>(value)};
  // "Zg==" decodes to 0x660000, of which only the first byte, 'f', is real.
  if (atom.chars[2] == '=') {
    luaL_addlstring(out, bytes, 1);
  } else if (atom.chars[3] == '=') {
    luaL_addlstring(out, bytes, 2);
  } else {
    luaL_addlstring(out, bytes, 3);
  }
  atom.size = 0;
}

}  // namespace

int b64Fn(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
  }
  const bool more = !lua_isnoneornil(L, 2);
  size_t c_length = 0;
  size_t d_length = 0;
  const char* c = ChunkArg(L, 1, &c_length);
  const char* d = more ? ChunkArg(L, 2, &d_length) : "";
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  B64Atom atom;
  for (size_t i = 0; i < c_length; i++) b64encode(atom, static_cast<unsigned char>(c[i]), &out);
  for (size_t i = 0; i < d_length; i++) b64encode(atom, static_cast<unsigned char>(d[i]), &out);
  // With more input to come, an empty result stays "" and the leftover bytes go back unpadded.
  if (more) {
    luaL_pushresult(&out);
    lua_pushlstring(L, reinterpret_cast<const char*>(atom.bytes), atom.size);
    return 2;
  }
  b64pad(atom, &out);
  PushResultOrNil(L, &out);
  lua_pushnil(L);
  return 2;
}

int unb64Fn(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
  }
  const bool more = !lua_isnoneornil(L, 2);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  Unb64Atom atom;
  for (int arg = 1; arg <= (more ? 2 : 1); arg++) {
    size_t length = 0;
    const char* text = ChunkArg(L, arg, &length);
    while (length > 0) {
      const Utf8Char ch = NextChar(text, length);
      // Characters outside ASCII are never part of the alphabet.
      if (ch.ascii() >= 0) b64decode(atom, *ch.bytes, &out);
      text += ch.size;
      length -= ch.size;
    }
  }
  if (more) {
    luaL_pushresult(&out);
    lua_pushlstring(L, atom.chars, atom.size);
    return 2;
  }
  // Up to three characters left in the atom are dropped: 'Zm9vY' gives "foo".
  PushResultOrNil(L, &out);
  lua_pushnil(L);
  return 2;
}

}  // namespace vornal::mimecore
