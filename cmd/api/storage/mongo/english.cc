#include "cmd/api/storage/mongo/english.h"

#include <cctype>
#include <cstddef>

namespace vornal::mongo {
namespace {

bool IsVowel(char c) {
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
      return true;
    default:
      return false;
  }
}

// Where the last word of a camel-case name begins ("chassisType" gives 7).
std::size_t LastWordStart(std::string_view name) {
  for (std::size_t i = name.size(); i > 1; --i) {
    if (std::isupper(static_cast<unsigned char>(name[i - 1]))) return i - 1;
  }
  return 0;
}

// Compares `word` with the lower-case `lower` ignoring case.
bool EqualsIgnoringCase(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

bool EndsWithIgnoringCase(std::string_view word, std::string_view lower_suffix) {
  return word.size() >= lower_suffix.size() &&
         EqualsIgnoringCase(word.substr(word.size() - lower_suffix.size()), lower_suffix);
}

// `replacement` in the case of `word`'s first letter ("Chassis" gives "Chasses").
std::string InCaseOf(std::string_view word, std::string_view replacement) {
  std::string out(replacement);
  if (!word.empty() && !out.empty() && std::isupper(static_cast<unsigned char>(word[0]))) {
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  return out;
}

std::string PluralOfWord(std::string_view word) {
  if (word.empty()) return std::string();
  if (EqualsIgnoringCase(word, "chassis")) return InCaseOf(word, "chasses");
  if (EqualsIgnoringCase(word, "chasses")) return std::string(word);
  const char last = word.back();
  if ((last == 'y' || last == 'Y') && word.size() > 1 && !IsVowel(word[word.size() - 2])) {
    return std::string(word.substr(0, word.size() - 1)) + "ies";
  }
  if (EndsWithIgnoringCase(word, "s") || EndsWithIgnoringCase(word, "x") ||
      EndsWithIgnoringCase(word, "z") || EndsWithIgnoringCase(word, "ch") ||
      EndsWithIgnoringCase(word, "sh")) {
    return std::string(word) + "es";
  }
  return std::string(word) + "s";
}

std::string SingularOfWord(std::string_view word) {
  if (EqualsIgnoringCase(word, "chassis")) return std::string(word);
  if (EqualsIgnoringCase(word, "chasses")) return InCaseOf(word, "chassis");
  if (EndsWithIgnoringCase(word, "ies") && word.size() > 3) {
    return std::string(word.substr(0, word.size() - 3)) + "y";
  }
  for (std::string_view suffix : {"sses", "xes", "zes", "ches", "shes"}) {
    if (EndsWithIgnoringCase(word, suffix)) return std::string(word.substr(0, word.size() - 2));
  }
  if (EndsWithIgnoringCase(word, "ss") || EndsWithIgnoringCase(word, "us") ||
      EndsWithIgnoringCase(word, "is")) {
    return std::string(word);
  }
  if (EndsWithIgnoringCase(word, "s") && word.size() > 1) {
    return std::string(word.substr(0, word.size() - 1));
  }
  return std::string(word);
}

}  // namespace

std::string Plural(std::string_view word) {
  const std::size_t start = LastWordStart(word);
  return std::string(word.substr(0, start)) + PluralOfWord(word.substr(start));
}

std::string Singular(std::string_view word) {
  const std::size_t start = LastWordStart(word);
  return std::string(word.substr(0, start)) + SingularOfWord(word.substr(start));
}

std::string LowerCamelCase(std::string_view name) {
  std::string out(name);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace vornal::mongo
