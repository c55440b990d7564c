/*
 * Formats a decoder's position by following parent links outward, then joining the steps from the
 * outermost inward.
 */
#include "cmd/api/storage/model/field.h"

#include <vector>

namespace vornal::model {

std::string FieldPath::ToString() const {
  std::vector<const FieldPath*> chain;
  for (const FieldPath* p = this; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const FieldPath& p = **it;
    if (p.element) {
      out += "[" + std::to_string(p.index) + "]";
    } else if (!p.name.empty()) {
      // Names after the first get a dot, indexes none: thresholds[1].tempC.
      if (!out.empty()) out.push_back('.');
      out.append(p.name);
    }
  }
  return out;
}

}  // namespace vornal::model
