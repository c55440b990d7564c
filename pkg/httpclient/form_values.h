#ifndef VORNAL_PKG_HTTPCLIENT_FORM_VALUES_H_
#define VORNAL_PKG_HTTPCLIENT_FORM_VALUES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornal::httpclient {

// Name and value pairs of a URL query or an "application/x-www-form-urlencoded" body, in
// the order added; a name may repeat ("match[]"). A plain value; not synchronised.
class FormValues {
 public:
  FormValues& Add(std::string_view name, std::string_view value);

  bool empty() const { return values_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

  // "n1=v1&n2=v2" with every name and value percent-encoded; empty for no pairs.
  std::string Encode() const;

  // `raw_query` (already encoded, possibly empty) followed by these pairs.
  std::string AppendTo(std::string_view raw_query) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace vornal::httpclient

#endif  // VORNAL_PKG_HTTPCLIENT_FORM_VALUES_H_
