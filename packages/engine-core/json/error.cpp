/*
 * Joins an error's message and position into one text.
 */
#include "json/error.hpp"

namespace tessivar::json {

std::string Error::text() const {
  // Tests line alone, since a positioned error can have column 0.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tessivar::json
