#ifndef VORNAL_PKG_UTIL_LIST_H_
#define VORNAL_PKG_UTIL_LIST_H_

#include <initializer_list>
#include <utility>
#include <vector>

namespace vornal::util {

// A std::vector that also tells an absent list from an empty one, as stored documents and
// JSON texts do (null versus []).
//
// A default-constructed List is absent. Any list that holds elements is present; a list
// that is empty is absent unless it was made present with Present() or assigned from a
// std::vector. Clearing a present list keeps it present; SetAbsent() makes it absent.
// Comparison (==) looks at the elements only.
//
// Thread-safety: a plain value.
template <typename T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::initializer_list<T> items) : std::vector<T>(items), absent_(false) {}
  List(std::vector<T> items) : std::vector<T>(std::move(items)), absent_(false) {}  // NOLINT
  template <typename It>
  List(It first, It last) : std::vector<T>(first, last), absent_(false) {}

  // A present list without elements.
  static List Present() { return List(std::vector<T>()); }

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

#endif  // VORNAL_PKG_UTIL_LIST_H_
