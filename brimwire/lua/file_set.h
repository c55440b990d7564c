#ifndef VORNAL_BRIMWIRE_LUA_FILE_SET_H_
#define VORNAL_BRIMWIRE_LUA_FILE_SET_H_

#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::brimwire {

// A read-only set of one embedded file: its name and its text, which live as long as the
// program and are shared by every interpreter state.
struct FileSet {
  std::string_view name;
  std::string_view text;
};

// The text of `name` in `files`; NotFound "open <name>: file does not exist" when the set
// holds no file of that name.
absl::StatusOr<std::string_view> ReadFile(const FileSet& files, std::string_view name);

// The held scripts of LuaSocket, taken from the installed package when the program was built
// ("socket.lua" and "url.lua" changed as brimwire/lua/CMakeLists.txt describes), and the empty
// "headers.lua".
extern const FileSet ltn12DotLua;
extern const FileSet mimeDotLua;
extern const FileSet socketDotLua;
extern const FileSet ftpDotLua;
extern const FileSet headersDotLua;
extern const FileSet smtpDotLua;
extern const FileSet tpDotLua;
extern const FileSet urlDotLua;

}  // namespace vornal::brimwire

#endif  // VORNAL_BRIMWIRE_LUA_FILE_SET_H_
