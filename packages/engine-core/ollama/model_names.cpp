/*
 * Compares model names with the default tag optional, and derives session names; both functions
 * depend on nothing but their arguments.
 */
#include "ollama/model_names.hpp"

#include "base/ascii.hpp"

namespace tessivar::ollama {

bool same_model_name(std::string_view a, std::string_view b) {
  constexpr std::string_view kLatest = ":latest";
  if (a == b) return true;
  auto tagged = [&](std::string_view longer, std::string_view bare) {
    // The exact length makes prefix and suffix meet without overlap: "llama:latest" has 12
    // characters, 5 for "llama" and 7 for the tag.
    return longer.size() == bare.size() + kLatest.size() && longer.starts_with(bare) && longer.ends_with(kLatest);
  };
  return tagged(a, b) || tagged(b, a);
}

std::string session_model_name(std::string_view model) {
  std::string slug;
  for (std::size_t i = 0; i < model.size();) {
    auto c = static_cast<unsigned char>(model[i]);
    // One '-' per character: a multi-byte sequence is stepped over whole.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i += len;
    if (ascii::is_alnum_or(static_cast<char>(c), "._")) {
      slug += ascii::lower(static_cast<char>(c));
    } else {
      slug += '-';
    }
  }
  // "hf.co/A:B" becomes "hf.co-a-b". Inner dashes are not merged, and "a/b" and "a:b" share one
  // slug. A slug of dashes alone leaves the bare prefix.
  std::size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) return std::string(kSessionModelPrefix);
  std::size_t end = slug.find_last_not_of('-');
  return std::string(kSessionModelPrefix) + slug.substr(begin, end - begin + 1);
}

}  // namespace tessivar::ollama
