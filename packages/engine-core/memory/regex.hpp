// memory/regex: the memory's regular expressions, on PCRE2. Every pattern is
// compiled once with UTF and UCP (Unicode characters, \s, \b and case
// folding), "$" meaning the very end of the text, and JIT where the library
// has it; every match runs under a match limit and never on more than
// kMaxSubject bytes (less where JIT is missing), so no text can make a
// pattern run away. A search that meets a limit says so, and the caller
// decides how to fail closed.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivar::memory::regex {

inline constexpr std::size_t kMaxSubject = 64 * 1024;

// The search met its match or depth limit, or the text was too long.
struct LimitHit {};

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  // Offsets of each capture group; npos when the group did not match.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
};

class Pattern {
 public:
  // PCRE2 syntax; the error is PCRE2's message with the offset.
  static Result<Pattern, std::string> compile(std::string_view pattern);

  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // The longest text a search takes: kMaxSubject with JIT.
  std::size_t max_subject() const;

  // The leftmost match in valid UTF-8 text.
  Result<std::optional<Match>, LimitHit> find(std::string_view text) const;

  // Every non-overlapping match, left to right, replaced; "${1}" stands for
  // group 1. Nothing when there was no match.
  Result<std::optional<std::string>, LimitHit> replace_all(std::string_view text, std::string_view replacement) const;

 private:
  Pattern(void* code, bool jit) : code_(code), jit_(jit) {}
  void* code_ = nullptr;  // pcre2_code_8, kept out of this header
  bool jit_ = false;
};

}  // namespace tessivar::memory::regex
