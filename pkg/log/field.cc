#include "pkg/log/field.h"

#include <charconv>

#include "absl/strings/str_cat.h"

namespace vornal::log {
namespace {

struct ValueTextVisitor {
  std::string operator()(std::string_view v) const { return std::string(v); }
  std::string operator()(std::int64_t v) const { return absl::StrCat(v); }
  std::string operator()(std::uint64_t v) const { return absl::StrCat(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(double v) const {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    return ec == std::errc() ? std::string(buf, end) : absl::StrCat(v);
  }
};

}  // namespace

std::string Field::ValueText() const { return std::visit(ValueTextVisitor{}, value_); }

}  // namespace vornal::log
