#include "memory/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessivar::memory::regex {
namespace {

// JIT counts the backtracking of a whole search against its match limit.
// A pattern that opens with a repeated class backtracks once per
// character of a run it takes whole, so one unbroken run of letters as
// long as kMaxSubject costs about that many steps: the limit leaves room
// for sixteen such runs. A text shaped to make a pattern backtrack over
// every start position costs the square of its length and still meets it
// within milliseconds.
constexpr std::uint32_t kJitMatchLimit = 1'048'576;
constexpr std::size_t kJitStackMax = 1024 * 1024;
// The interpreter restarts its count at each start position, so only the
// length of the text bounds a whole search: without JIT, texts are held to
// a length whose worst case still ends within about a second.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::size_t kInterpretedSubject = 4 * 1024;

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// One match context and JIT stack per thread: a JIT stack must never be
// shared by two matches at once.
struct ThreadMatching {
  pcre2_match_context* jit = nullptr;
  pcre2_match_context* interpreted = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadMatching() {
    jit = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(jit, kJitMatchLimit);
    stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (stack) pcre2_jit_stack_assign(jit, nullptr, stack);
    interpreted = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(interpreted, kMatchLimit);
    pcre2_set_depth_limit(interpreted, kDepthLimit);
  }
  ~ThreadMatching() {
    pcre2_match_context_free(interpreted);
    pcre2_match_context_free(jit);
    pcre2_jit_stack_free(stack);
  }
};

pcre2_match_context* matching(bool jit) {
  thread_local ThreadMatching m;
  return jit ? m.jit : m.interpreted;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

Result<Pattern, std::string> Pattern::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    return Err(std::string(reinterpret_cast<char*>(text)) + " at " + std::to_string(offset));
  }
  bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Pattern(code, jit);
}

Pattern::Pattern(Pattern&& other) noexcept : code_(std::exchange(other.code_, nullptr)), jit_(other.jit_) {}

Pattern& Pattern::operator=(Pattern&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_of(code_));
    code_ = std::exchange(other.code_, nullptr);
    jit_ = other.jit_;
  }
  return *this;
}

Pattern::~Pattern() { pcre2_code_free(code_of(code_)); }

std::size_t Pattern::max_subject() const { return jit_ ? kMaxSubject : kInterpretedSubject; }

Result<std::optional<Match>, LimitHit> Pattern::find(std::string_view text) const {
  if (text.size() > max_subject()) return Err(LimitHit{});
  MatchData md(code_of(code_));
  if (!md.data) return Err(LimitHit{});
  int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.data,
                       matching(jit_));
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
  if (rc < 0) return Err(LimitHit{});
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  std::uint32_t pairs = pcre2_get_ovector_count(md.data);
  Match m{ov[0], ov[1], {}};
  for (std::uint32_t g = 1; g < pairs; ++g) {
    bool set = g < static_cast<std::uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET;
    m.groups.emplace_back(set ? ov[2 * g] : std::string_view::npos, set ? ov[2 * g + 1] : std::string_view::npos);
  }
  return std::optional<Match>(std::move(m));
}

Result<std::optional<std::string>, LimitHit> Pattern::replace_all(std::string_view text,
                                                                  std::string_view replacement) const {
  if (text.size() > max_subject()) return Err(LimitHit{});
  std::string out(text.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, matching(jit_),
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      // The first pass measured what the result needs.
      out.assign(length + 1, '\0');
      continue;
    }
    if (rc == 0) return std::optional<std::string>();
    if (rc < 0) return Err(LimitHit{});
    out.resize(length);
    return std::optional<std::string>(std::move(out));
  }
  return Err(LimitHit{});
}

}  // namespace tessivar::memory::regex
