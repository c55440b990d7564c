#include "pkg/httpclient/form_values.h"

#include "absl/strings/str_cat.h"
#include "pkg/httpclient/url.h"

namespace vornal::httpclient {

FormValues& FormValues::Add(std::string_view name, std::string_view value) {
  values_.emplace_back(std::string(name), std::string(value));
  return *this;
}

std::string FormValues::Encode() const {
  std::string out;
  for (const auto& [name, value] : values_) {
    if (!out.empty()) out.push_back('&');
    absl::StrAppend(&out, PercentEncode(name), "=", PercentEncode(value));
  }
  return out;
}

std::string FormValues::AppendTo(std::string_view raw_query) const {
  std::string encoded = Encode();
  if (raw_query.empty()) return encoded;
  if (encoded.empty()) return std::string(raw_query);
  return absl::StrCat(absl::string_view(raw_query.data(), raw_query.size()), "&", encoded);
}

}  // namespace vornal::httpclient
