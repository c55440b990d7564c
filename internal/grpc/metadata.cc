/*
 * Keeps gRPC metadata as a flat vector of key-value pairs that lookups scan from the front. Keys
 * are lower-cased once on the way in, and lookups ignore case, so callers may spell a key as they
 * like. The views that lookups return point into the stored strings and last only until the
 * entries change.
 */
#include "internal/grpc/metadata.h"

#include <algorithm>
#include <cctype>

namespace vornal::grpc {
namespace {

// ASCII-only: metadata keys are HTTP/2 header names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so each char goes
           // through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Metadata::Metadata(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) Add(e.first, e.second);
}

void Metadata::Add(std::string_view key, std::string value) {
  entries_.emplace_back(ToLower(key), std::move(value));
}

void Metadata::Set(std::string_view key, std::string value) {
  std::erase_if(entries_, [key](const Entry& e) { return EqualsIgnoreCase(e.first, key); });
  Add(key, std::move(value));
}

std::vector<std::string_view> Metadata::Get(std::string_view key) const {
  std::vector<std::string_view> values;
  for (const Entry& e : entries_) {
    if (EqualsIgnoreCase(e.first, key)) values.emplace_back(e.second);
  }
  return values;
}

std::string_view Metadata::GetFirst(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (EqualsIgnoreCase(e.first, key)) return e.second;
  }
  // An absent key and an empty stored value look alike here; Contains tells them apart.
  return {};
}

bool Metadata::Contains(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [key](const Entry& e) { return EqualsIgnoreCase(e.first, key); });
}

void Metadata::Merge(const Metadata& other) {
  // The keys were lower-cased when `other` took them in, so they are copied as they stand.
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

}  // namespace vornal::grpc
