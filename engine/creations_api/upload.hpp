// creations_api/upload: the file PUT, whose body goes to disk as it arrives.
#pragma once

#include "api/fwd.hpp"
#include "api/http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace tessivar::creations_api {

// Announces the library change of a save and gives its {"saved": true}.
api::Reply saved_reply(api::AppState& state);

// PUT /engine/v1/creations/{collection}/{id}/{file}, on a raw-body route.
// The path is refused before any byte is read, the type as soon as the
// first 13 bytes are in and the size as soon as the count passes the type's
// limit; the record check and the rename follow the body's end.
boost::asio::awaitable<api::Reply> put_file(api::AppState& state, const api::Caller& caller, api::Request& req);

}  // namespace tessivar::creations_api
