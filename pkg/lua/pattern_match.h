#ifndef VORNAL_PKG_LUA_PATTERN_MATCH_H_
#define VORNAL_PKG_LUA_PATTERN_MATCH_H_

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace vornal::lua {

// Lua 5.1 patterns, matched by backtracking over an explicit stack of choice points instead
// of native recursion: the depth is bounded ("pattern too complex") and the steps are counted,
// with the sandbox's deadline checked every kPatternCheckSteps steps, so that no pattern can
// overflow the native stack or run past the deadline.
//
// Errors (malformed patterns, capture misuse, the depth bound, the deadline) are raised in
// `L` with the wording of the interpreter's own string library. The choice points live in a
// userdata that the constructor pushes onto `L`'s stack (interpreter memory, so a raised error
// leaks nothing); the caller leaves that slot alone while it uses the matcher.
//
// Not thread-safe; one call of a string function owns one matcher.
class PatternMatcher {
 public:
  static constexpr int kMaxCaptures = 32;
  static constexpr ptrdiff_t kUnfinished = -1;
  static constexpr ptrdiff_t kPosition = -2;
  static constexpr size_t kMaxDepth = 20000;
  static constexpr uint32_t kPatternCheckSteps = 4096;

  struct Capture {
    const char* init;
    ptrdiff_t len;
  };

  // `source` must be the text of a Lua string (NUL after its last byte); `pattern` is read up to
  // its first NUL, as the interpreter does.
  PatternMatcher(lua_State* L, const char* source, size_t length);

  // Clears the captures, their trail and the choice points for a new attempt.
  void Reset() {
    level_ = 0;
    trail_size_ = 0;
    depth_ = 0;
  }
  // Matches `pattern` at `s`; answers the end of the match or null.
  const char* Match(const char* s, const char* pattern);

  // Pushes capture `i` (the whole match s..e when there are none and i is 0).
  void PushCapture(int i, const char* s, const char* e);
  // Pushes every capture (the whole match when there are none and s is not null); answers
  // their count.
  int PushCaptures(const char* s, const char* e);

  // Counts `cost` steps of work done outside the matcher for this call (replacement text), so
  // that it meets the deadline checks too.
  void Charge(size_t cost) { Step(cost); }

  int level() const { return level_; }
  const char* source() const { return source_; }
  const char* source_end() const { return end_; }

 private:
  enum class ChoiceKind : uint8_t { kAlternative, kGreedy, kLazy };
  struct Choice {
    const char* s;
    const char* p;
    const char* ep;
    ptrdiff_t count;
    int trail;
    ChoiceKind kind;
  };

  // Counts `cost` steps; the deadline is looked at every kPatternCheckSteps of them.
  void Step(size_t cost = 1) {
    if (cost >= budget_) {
      budget_ = kPatternCheckSteps;
      CheckDeadline();
    } else {
      budget_ -= cost;
    }
  }
  void CheckDeadline();
  void PushTrail(int entry);
  void PushChoice(const Choice& choice);
  const char* ClassEnd(const char* p);
  bool SingleMatch(int c, const char* p, const char* ep) const;
  static bool MatchClass(int c, int cl);
  static bool MatchBracketClass(int c, const char* p, const char* ec);
  const char* MatchBalance(const char* s, const char* p);
  const char* MatchCapture(const char* s, int l);
  int CaptureToClose();
  void Undo(int trail);

  lua_State* const L_;
  const char* const source_;
  const char* const end_;
  int level_ = 0;
  Capture captures_[kMaxCaptures];
  // Capture changes of this attempt, undone back to a choice point on failure: -1 for an
  // opened capture, else the index of a closed one. A path opens and closes at most
  // kMaxCaptures each, and Reset() empties it for every attempt.
  int trail_[2 * kMaxCaptures];
  int trail_size_ = 0;
  // The choice points, in the userdata at stack slot `stack_slot_`.
  Choice* choices_ = nullptr;
  size_t capacity_ = 0;
  size_t depth_ = 0;
  int stack_slot_ = 0;
  // Steps left until the next look at the deadline.
  size_t budget_ = kPatternCheckSteps;
};

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_PATTERN_MATCH_H_
