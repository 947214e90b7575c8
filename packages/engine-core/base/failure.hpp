// failure: why a call gave no value, as a kind the caller can act on, the
// code a reply names and the user's sentence. Callers branch on the kind or
// the code, never on the sentence.
#pragma once

#include <string>

namespace tessivar {

enum class FailureKind {
  cancelled,    // the caller went away while it waited
  not_found,    // what the call names does not exist
  invalid,      // the input breaks a rule
  refused,      // the input is well formed but not allowed
  conflict,     // the state of things stands in the way
  unavailable,  // a service or peer did not answer
  io,           // a file or the database failed
  internal,     // our own mistake
};

struct Failure {
  FailureKind kind = FailureKind::internal;
  std::string code;
  std::string message;
  bool operator==(const Failure&) const = default;
};

}  // namespace tessivar
