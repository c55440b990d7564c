#ifndef VORNAL_INTERNAL_GRPC_METADATA_H_
#define VORNAL_INTERNAL_GRPC_METADATA_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornal::grpc {

// gRPC metadata: an ordered multimap from lower-case keys to values. Keys ending in
// "-bin" hold raw bytes here; the transport base64-codes them on the wire.
//
// Thread-safety: a plain value; not synchronised.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries);

  // Appends a value; `key` is lower-cased.
  void Add(std::string_view key, std::string value);
  // Replaces every value of `key` with this one.
  void Set(std::string_view key, std::string value);
  // Every value of `key` (compared case-insensitively), in arrival order.
  std::vector<std::string_view> Get(std::string_view key) const;
  // The first value of `key`, or empty when there is none.
  std::string_view GetFirst(std::string_view key) const;
  bool Contains(std::string_view key) const;
  // Appends every entry of `other`.
  void Merge(const Metadata& other);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_METADATA_H_
