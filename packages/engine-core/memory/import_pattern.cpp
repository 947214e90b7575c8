#include "memory/import_detail.hpp"

#include <cstdio>
#include <cstdlib>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessivar::memory::import {
namespace {

// Enough for every pattern here on 64 KiB of text; a search past them stops
// with Outcome::Limit instead of running on.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

std::string_view capped(std::string_view text) {
  if (text.size() <= kPatternCap) return text;
  std::size_t cut = kPatternCap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

Pattern::Pattern(std::string_view source, bool caseless, bool extended) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (caseless) options |= PCRE2_CASELESS;
  if (extended) options |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset,
                             nullptr);
  if (!code) {
    std::fputs("import pattern\n", stderr);
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs, under the same limits
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Pattern::Found Pattern::search(std::string_view whole) const {
  std::string_view text = capped(whole);
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  // Text that is not UTF-8 fails the check and counts as a limit hit.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context);
  Found found;
  if (rc >= 0) {
    found.outcome = Outcome::Match;
    std::uint32_t pairs = pcre2_get_ovector_count(data);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) found.groups.emplace_back();
      else found.groups.emplace_back(std::pair<std::size_t, std::size_t>{ov[2 * i], ov[2 * i + 1]});
    }
  } else if (rc != PCRE2_ERROR_NOMATCH) {
    found.outcome = Outcome::Limit;
  }
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  return found;
}

}  // namespace tessivar::memory::import
