/*
 * Matches a pattern at one subject position by walking both together and saving a choice point
 * wherever there is another way to go on. When an item fails, Match returns to the latest choice
 * point, has Undo take back the captures changed since then and tries what that point has left.
 * PushCapture and PushCaptures then turn the captures of a successful Match into Lua values. Reset
 * belongs before each new attempt, because a failed Match can leave captures and trail entries
 * behind.
 */
#include "pkg/lua/pattern_match.h"

#include <cctype>
#include <cstring>

#include "lua.hpp"
#include "pkg/lua/sandbox.h"

namespace vornal::lua {
namespace {

constexpr char kEscape = '%';
constexpr size_t kInitialChoices = 32;

}  // namespace

PatternMatcher::PatternMatcher(lua_State* L, const char* source, size_t length)
    : L_(L), source_(source), end_(source + length) {
  choices_ = static_cast<Choice*>(lua_newuserdata(L, kInitialChoices * sizeof(Choice)));
  capacity_ = kInitialChoices;
  // An absolute index, so it still names the userdata when more values are pushed above it.
  stack_slot_ = lua_gettop(L);
}

void PatternMatcher::CheckDeadline() { Sandbox::CheckDeadline(L_); }

void PatternMatcher::PushTrail(int entry) {
  // Never more than two per capture on one path; the check keeps the array safe whatever.
  if (trail_size_ >= static_cast<int>(sizeof(trail_) / sizeof(trail_[0]))) {
    luaL_error(L_, "pattern too complex");
  }
  trail_[trail_size_++] = entry;
}

void PatternMatcher::PushChoice(const Choice& choice) {
  // The capacity doubles from 32 up to 16384 and then stops at 20000; a push beyond that raises.
  if (depth_ == capacity_) {
    if (capacity_ >= kMaxDepth) luaL_error(L_, "pattern too complex");
    size_t grown = capacity_ * 2;
    if (grown > kMaxDepth) grown = kMaxDepth;
    auto* bigger = static_cast<Choice*>(lua_newuserdata(L_, grown * sizeof(Choice)));
    std::memcpy(bigger, choices_, depth_ * sizeof(Choice));
    // The old block keeps its slot, and so stays out of the collector's reach, until its entries
    // are copied.
    lua_replace(L_, stack_slot_);
    choices_ = bigger;
    capacity_ = grown;
  }
  choices_[depth_++] = choice;
}

// Finds the end of one item without its repetition suffix: for `[a-f]+` the result points at the
// `+`. Malformed items raise here, so the code that later reads the item can rely on its closing
// bracket or escaped character.
const char* PatternMatcher::ClassEnd(const char* p) {
  const char c = *p++;
  if (c == kEscape) {
    if (*p == '\0') luaL_error(L_, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (*p == '^') p++;
    do {  // look for the closing ']'; the first character is never it
      if (*p == '\0') luaL_error(L_, "malformed pattern (missing ']')");
      // The escaped character is skipped too, so the first `]` in `[%]]` does not close the class.
      if (*(p++) == kEscape && *p != '\0') p++;
    } while (*p != ']');
    return p + 1;
  }
  return p;
}

// `c` is an unsigned char value, as the ctype functions require. A class letter in upper case
// negates the result, while a character that names no class returns early and stands for itself,
// as in `%.`.
bool PatternMatcher::MatchClass(int c, int cl) {
  bool result;
  switch (std::tolower(cl)) {
    case 'a':
      result = std::isalpha(c);
      break;
    case 'c':
      result = std::iscntrl(c);
      break;
    case 'd':
      result = std::isdigit(c);
      break;
    case 'l':
      result = std::islower(c);
      break;
    case 'p':
      result = std::ispunct(c);
      break;
    case 's':
      result = std::isspace(c);
      break;
    case 'u':
      result = std::isupper(c);
      break;
    case 'w':
      result = std::isalnum(c);
      break;
    case 'x':
      result = std::isxdigit(c);
      break;
    case 'z':
      result = (c == 0);
      break;
    default:
      return cl == c;
  }
  return std::isupper(cl) ? !result : result;
}

bool PatternMatcher::MatchBracketClass(int c, const char* p, const char* ec) {
  // `found` is the answer for a hit: true for a plain class, false after `^`. Falling out of the
  // loop gives the opposite.
  bool found = true;
  if (*(p + 1) == '^') {
    found = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEscape) {
      p++;
      if (MatchClass(c, static_cast<unsigned char>(*p))) return found;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      // On to the upper bound, which leaves the lower one two bytes back. In `[a-]` the closing
      // bracket follows the `-`, so this branch is not taken and both characters stand for
      // themselves.
      p += 2;
      if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) {
        return found;
      }
    } else if (static_cast<unsigned char>(*p) == c) {
      return found;
    }
  }
  return !found;
}

bool PatternMatcher::SingleMatch(int c, const char* p, const char* ep) const {
  switch (*p) {
    case '.':
      return true;
    case kEscape:
      return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
    case '[':
      return MatchBracketClass(c, p, ep - 1);
    default:
      return static_cast<unsigned char>(*p) == c;
  }
}

// `p` is at the two delimiters after `%b`. For `%b()` on `(a(b)c)d` the depth goes 1, 2, 1, 0 and
// the result points at the `d`. The closing delimiter is tested first, so that two equal
// delimiters end at the next occurrence instead of nesting.
const char* PatternMatcher::MatchBalance(const char* s, const char* p) {
  if (*p == '\0' || *(p + 1) == '\0') luaL_error(L_, "unbalanced pattern");
  if (s >= end_ || *s != *p) return nullptr;
  const char open = *p;
  const char close = *(p + 1);
  int depth = 1;
  while (++s < end_) {
    Step();
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      depth++;
    }
  }
  return nullptr;
}

const char* PatternMatcher::MatchCapture(const char* s, int l) {
  // `l` arrives as a digit character: `%1` means index 0, and `%0` becomes -1 and raises.
  l -= '1';
  if (l < 0 || l >= level_ || captures_[l].len == kUnfinished) {
    luaL_error(L_, "invalid capture index");
  }
  const ptrdiff_t len = captures_[l].len;
  // A position capture has no text and matches nothing.
  if (len < 0) return nullptr;
  // One step more for every 32 bytes, since the comparison grows with the capture: 3200 bytes cost
  // 101 steps.
  Step(1 + static_cast<size_t>(len >> 5));
  if (end_ - s >= len && std::memcmp(captures_[l].init, s, static_cast<size_t>(len)) == 0) {
    return s + len;
  }
  return nullptr;
}

int PatternMatcher::CaptureToClose() {
  // Searching from the newest capture makes `)` close the innermost one still open.
  for (int l = level_ - 1; l >= 0; l--) {
    if (captures_[l].len == kUnfinished) return l;
  }
  return luaL_error(L_, "invalid pattern capture");
}

void PatternMatcher::Undo(int trail) {
  // Newest first, so that a closed capture is reopened before its opening is undone. For `(a)` the
  // trail is -1, 0: the 0 marks capture 0 unfinished again, then the -1 drops it.
  while (trail_size_ > trail) {
    const int entry = trail_[--trail_size_];
    if (entry < 0) {
      level_--;
    } else {
      captures_[entry].len = kUnfinished;
    }
  }
}

// Each pass of the outer loop handles one item: `continue` goes on with the new `s` and `p`, while
// `fail` leads into the backtracking loop below. Success drops the choice points above `base`, so
// a match cannot be resumed for another result.
const char* PatternMatcher::Match(const char* s, const char* p) {
  const size_t base = depth_;
  for (;;) {
    Step();
    bool fail = false;
    switch (*p) {
      case '(': {
        if (level_ >= kMaxCaptures) luaL_error(L_, "too many captures");
        // `()` gets its final length at once, so no later `)` takes it for an open capture.
        const bool position = *(p + 1) == ')';
        captures_[level_].init = s;
        captures_[level_].len = position ? kPosition : kUnfinished;
        level_++;
        PushTrail(-1);
        p += position ? 2 : 1;
        continue;
      }
      case ')': {
        const int l = CaptureToClose();
        captures_[l].len = s - captures_[l].init;
        PushTrail(l);
        p++;
        continue;
      }
      case '\0':
        depth_ = base;
        return s;
      case '$':
        // An anchor only as the last character of the pattern; in `a$b` it is an ordinary
        // character.
        if (*(p + 1) == '\0') {
          if (s == end_) {
            depth_ = base;
            return s;
          }
          fail = true;
          break;
        }
        goto single;
      case kEscape:
        switch (*(p + 1)) {
          case 'b': {
            const char* after = MatchBalance(s, p + 2);
            if (after == nullptr) {
              fail = true;
              break;
            }
            s = after;
            p += 4;
            continue;
          }
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(L_, "missing '[' after '%%f' in pattern");
            const char* ep = ClassEnd(p);
            Step(1 + (static_cast<size_t>(ep - p) >> 5));
            // Before the subject's first byte a NUL is assumed, so `%f[%w]` holds at the start of
            // `hello`. The test consumes no subject text.
            const int previous = s == source_ ? '\0' : static_cast<unsigned char>(*(s - 1));
            // At the end of the subject the NUL after it is the next character.
            const int next = static_cast<unsigned char>(*s);
            if (MatchBracketClass(previous, p, ep - 1) || !MatchBracketClass(next, p, ep - 1)) {
              fail = true;
              break;
            }
            p = ep;
            continue;
          }
          default:
            if (std::isdigit(static_cast<unsigned char>(*(p + 1)))) {
              const char* after = MatchCapture(s, static_cast<unsigned char>(*(p + 1)));
              if (after == nullptr) {
                fail = true;
                break;
              }
              s = after;
              p += 2;
              continue;
            }
            goto single;
        }
        break;
      default:
      single : {
        const char* ep = ClassEnd(p);
        // A class is scanned whole for its end and for every character it is tried on.
        const size_t cost = 1 + (static_cast<size_t>(ep - p) >> 5);
        if (cost > 1) Step(cost);
        const bool m = s < end_ && SingleMatch(static_cast<unsigned char>(*s), p, ep);
        switch (*ep) {
          case '?':
            if (m) {
              // The character is taken first; the saved point goes on after the `?` without it.
              PushChoice({s, ep + 1, ep, 0, trail_size_, ChoiceKind::kAlternative});
              s++;
            }
            p = ep + 1;
            continue;
          case '+':
            if (!m) {
              fail = true;
              break;
            }
            s++;
            [[fallthrough]];
          case '*': {
            // One choice point stands for every shorter run. With `+` the required character is
            // already behind `s`: `a+` on `aaa` gives a count of 2 and tries the ends 3, 2 and 1.
            ptrdiff_t count = 0;
            while (s + count < end_ && SingleMatch(static_cast<unsigned char>(s[count]), p, ep)) {
              Step(cost);
              count++;
            }
            PushChoice({s, ep + 1, ep, count, trail_size_, ChoiceKind::kGreedy});
            s += count;
            p = ep + 1;
            continue;
          }
          case '-':
            // Zero repetitions are tried first. Here `p` is the item itself, not what follows it,
            // because backtracking has to match it once more.
            PushChoice({s, p, ep, 0, trail_size_, ChoiceKind::kLazy});
            p = ep + 1;
            continue;
          default:
            if (!m) {
              fail = true;
              break;
            }
            s++;
            p = ep;
            continue;
        }
        break;
      }
    }
    if (!fail) continue;
    // Back to the latest choice point that has an alternative left.
    for (;;) {
      if (depth_ == base) return nullptr;
      Step();
      Choice& choice = choices_[depth_ - 1];
      if (choice.kind == ChoiceKind::kLazy)
        Step(1 + (static_cast<size_t>(choice.ep - choice.p) >> 5));
      // Needed on every return to the point, since each continuation may have opened or closed
      // captures.
      Undo(choice.trail);
      if (choice.kind == ChoiceKind::kAlternative) {
        s = choice.s;
        p = choice.p;
        depth_--;
        break;
      }
      if (choice.kind == ChoiceKind::kGreedy) {
        // The shortest run has been tried as well, so the search falls back to an older point.
        if (choice.count == 0) {
          depth_--;
          continue;
        }
        choice.count--;
        s = choice.s + choice.count;
        p = choice.p;
        break;
      }
      // Lazy: one more repetition, if the item matches here.
      if (choice.s < end_ &&
          SingleMatch(static_cast<unsigned char>(*choice.s), choice.p, choice.ep)) {
        // The advance is stored in the choice point, so the next failure here extends the run by
        // another character.
        choice.s++;
        s = choice.s;
        p = choice.ep + 1;
        break;
      }
      depth_--;
    }
  }
}

void PatternMatcher::PushCapture(int i, const char* s, const char* e) {
  if (i >= level_) {
    if (i == 0) {
      lua_pushlstring(L_, s, static_cast<size_t>(e - s));
    } else {
      luaL_error(L_, "invalid capture index");
    }
    return;
  }
  const ptrdiff_t len = captures_[i].len;
  if (len == kUnfinished) luaL_error(L_, "unfinished capture");
  if (len == kPosition) {
    // Positions count from 1: `()` at the end of a three-byte subject gives 4.
    lua_pushinteger(L_, captures_[i].init - source_ + 1);
  } else {
    lua_pushlstring(L_, captures_[i].init, static_cast<size_t>(len));
  }
}

int PatternMatcher::PushCaptures(const char* s, const char* e) {
  const int count = (level_ == 0 && s != nullptr) ? 1 : level_;
  // Lua promises a C function 20 free stack slots, fewer than the 32 captures a pattern may have.
  luaL_checkstack(L_, count, "too many captures");
  for (int i = 0; i < count; i++) PushCapture(i, s, e);
  return count;
}

}  // namespace vornal::lua
