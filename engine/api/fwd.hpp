// api/fwd: the names of the HTTP frame that feature headers only point to,
// declared once, so a header that passes them on includes nothing heavier.
#pragma once

namespace tessivar::api {

struct AppState;
struct Caller;
struct ErrorReply;
struct Reply;
struct Request;
class Router;

}  // namespace tessivar::api
