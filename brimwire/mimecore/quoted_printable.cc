/*
 * Encodes and decodes quoted-printable text by adding input to an atom and letting qpencode or
 * qpdecode take from its front whatever is already decided. Up to two bytes stay behind when their
 * meaning depends on what follows, such as a space that may end a line. With a second argument,
 * these bytes are returned for the next call. Without one, qpFn writes them through qppad, while
 * unqpFn drops them.
 */
#include <string>

#include "brimwire/mimecore/functions.h"
#include "brimwire/mimecore/tables.h"

namespace vornal::mimecore {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The high half comes first: 0xC3 gives "=C3".
void qpquote(unsigned char c, luaL_Buffer* out) {
  const char code[3] = {'=', kHex[c >> 4], kHex[c & 15]};
  luaL_addlstring(out, code, 3);
}

// Bytes waiting for more input; at most a few.
struct Atom {
  std::string bytes;
};

// Handles what the atom's first bytes allow; leaves what must wait.
void qpencode(Atom& atom, const char* marker, size_t marker_length, luaL_Buffer* out) {
  const auto& classes = QpClasses();
  std::string& a = atom.bytes;
  // One new byte can settle several. For a space, CR and 'x', the space goes out plain, the CR as
  // "=0D", then the 'x'.
  while (!a.empty()) {
    const auto first = static_cast<unsigned char>(a[0]);
    switch (classes[first]) {
      case QpClass::kPlain:
        luaL_addchar(out, a[0]);
        a.erase(0, 1);
        break;
      case QpClass::kQuoted:
        qpquote(first, out);
        a.erase(0, 1);
        break;
      case QpClass::kCarriageReturn:
        // Only the next byte tells a line break from a lone CR.
        if (a.size() < 2) return;
        if (a[1] == '\n') {
          luaL_addlstring(out, marker, marker_length);
          a.erase(0, 2);
        } else {
          qpquote(first, out);
          a.erase(0, 1);
        }
        break;
      case QpClass::kQuoteIfLast:
        // Whitespace is escaped only right before CR LF, which takes two more bytes to see: 'a
        // \r\nb' gives "a=20\r\nb".
        if (a.size() < 3) return;
        if (a[1] == '\r' && a[2] == '\n') {
          qpquote(first, out);
          luaL_addlstring(out, marker, marker_length);
          a.erase(0, 3);
        } else {
          luaL_addchar(out, a[0]);
          a.erase(0, 1);
        }
        break;
    }
  }
}

// Held bytes other than plain ones are escaped, and a soft break follows if there were any: 'a '
// gives "a=20=\r\n". The plain case is real, since the atom for ' x' still holds both characters.
void qppad(const Atom& atom, luaL_Buffer* out) {
  const auto& classes = QpClasses();
  for (char c : atom.bytes) {
    if (classes[static_cast<unsigned char>(c)] == QpClass::kPlain) {
      luaL_addchar(out, c);
    } else {
      qpquote(static_cast<unsigned char>(c), out);
    }
  }
  if (!atom.bytes.empty()) luaL_addlstring(out, "=\r\n", 3);
}

void qpdecode(Atom& atom, luaL_Buffer* out) {
  const auto& unbase = QpUnbase();
  std::string& a = atom.bytes;
  while (!a.empty()) {
    const auto first = static_cast<unsigned char>(a[0]);
    if (first == '=') {
      if (a.size() < 3) return;
      const auto h = static_cast<unsigned char>(a[1]);
      const auto l = static_cast<unsigned char>(a[2]);
      if (h == '\r' && l == '\n') {
        // a soft line break
      } else if (unbase[h] != 255 && unbase[l] != 255) {
        // Both letter cases work: "=3d" gives 3 * 16 + 13 = 61, which is '='.
        luaL_addchar(out, static_cast<char>((unbase[h] << 4) | unbase[l]));
      } else {
        // An escape with invalid digits is kept as text, so "=XY" stays "=XY".
        luaL_addlstring(out, a.data(), 3);
      }
      a.erase(0, 3);
    } else if (first == '\r') {
      if (a.size() < 2) return;
      if (a[1] == '\n') {
        luaL_addlstring(out, "\r\n", 2);
        a.erase(0, 2);
      } else {
        // A lone CR is dropped, and the byte after it is examined afresh.
        a.erase(0, 1);
      }
    } else {
      // Drops control characters, a lone LF included, and bytes above 126.
      if (first == '\t' || (first >= 32 && first <= 126)) luaL_addchar(out, a[0]);
      a.erase(0, 1);
    }
  }
}

}  // namespace

int qpFn(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
  }
  const bool more = !lua_isnoneornil(L, 2);
  size_t marker_length = 2;
  const char* marker = "\r\n";
  // Any value but a string leaves the marker at CR LF.
  if (lua_type(L, 3) == LUA_TSTRING) marker = lua_tolstring(L, 3, &marker_length);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  Atom atom;
  for (int arg = 1; arg <= (more ? 2 : 1); arg++) {
    size_t length = 0;
    const char* text = ChunkArg(L, arg, &length);
    for (size_t i = 0; i < length; i++) {
      // Encoding after each byte keeps the atom short, so erasing from its front moves very
      // little.
      atom.bytes.push_back(text[i]);
      qpencode(atom, marker, marker_length, &out);
    }
  }
  if (more) {
    luaL_pushresult(&out);
    lua_pushlstring(L, atom.bytes.data(), atom.bytes.size());
    return 2;
  }
  qppad(atom, &out);
  PushResultOrNil(L, &out);
  lua_pushnil(L);
  return 2;
}

int unqpFn(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnil(L);
    lua_pushnil(L);
    return 2;
  }
  const bool more = !lua_isnoneornil(L, 2);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  Atom atom;
  for (int arg = 1; arg <= (more ? 2 : 1); arg++) {
    size_t length = 0;
    const char* text = ChunkArg(L, arg, &length);
    while (length > 0) {
      const Utf8Char ch = NextChar(text, length);
      if (ch.valid) {
        atom.bytes.append(ch.bytes, ch.size);
      } else {
        atom.bytes.append(kReplacement, 3);
      }
      qpdecode(atom, &out);
      text += ch.size;
      length -= ch.size;
    }
  }
  if (more) {
    luaL_pushresult(&out);
    lua_pushlstring(L, atom.bytes.data(), atom.bytes.size());
    return 2;
  }
  // An escape cut off by the end is lost: '=XY=4' gives "=XY".
  PushResultOrNil(L, &out);
  lua_pushnil(L);
  return 2;
}

}  // namespace vornal::mimecore
