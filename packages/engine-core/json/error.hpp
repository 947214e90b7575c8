// json/error: the one error every reader of the JSON layer returns. Its text
// is what reaches the apps (400/422 bodies) and the logs, so it is built
// exactly as the record encoding rules give it.
#pragma once

#include <cstddef>
#include <string>

namespace tessivar::json {

struct Error {
  // Syntax: the text is not well-formed JSON (end of input included); an HTTP
  // reader answers 400. Data: well-formed JSON that does not fit the record;
  // an HTTP reader answers 422.
  enum class Kind { Syntax, Data } kind = Kind::Data;
  std::string message;
  // 1-based line and byte column of the fault in the document; 0 when the
  // error has no position (value reading).
  std::size_t line = 0, column = 0;

  // The message, followed by " at line L column C" when positioned.
  std::string text() const;
};

}  // namespace tessivar::json
