#ifndef VORNAL_PKG_UTIL_MAP_H_
#define VORNAL_PKG_UTIL_MAP_H_

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace vornal::util {

// A std::map with text keys (kept in ascending byte order) that also tells an absent map
// from an empty one, as stored documents and JSON texts do (null versus {}).
//
// The presence rules are those of List: default-constructed is absent, a map with entries
// is present, an empty map is present only after Present(), SetPresent() or assignment
// from a std::map. Comparison (==) looks at the entries only.
//
// Thread-safety: a plain value.
template <typename V>
class Map : public std::map<std::string, V> {
 public:
  using Base = std::map<std::string, V>;

  Map() = default;
  Map(std::initializer_list<typename Base::value_type> entries) : Base(entries), absent_(false) {}
  Map(Base entries) : Base(std::move(entries)), absent_(false) {}  // NOLINT

  static Map Present() { return Map(Base()); }

  bool IsAbsent() const { return absent_ && this->empty(); }
  void SetAbsent() {
    this->clear();
    absent_ = true;
  }
  void SetPresent() { absent_ = false; }

 private:
  bool absent_ = true;
};

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_MAP_H_
