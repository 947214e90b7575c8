/*
 * Lower-cases UTF-8 text and classifies code points through ICU's Unicode tables.
 */
#include "memory/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tessivar::memory::unicode {

std::string lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps "I" becoming "i" even on a Turkish system.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_alnum(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Covers every number category, so "½" counts too.
  return (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

}  // namespace tessivar::memory::unicode
