// library_sync/service: the client of the library-storage service. Owns the
// authorised JSON requests to the service, the usage refresh, the blob
// uploads to the storage addresses the service hands out, and the error
// codes read from refused upload and commit replies.
#pragma once

#include "account/backend.hpp"
#include "api/fwd.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::library_sync {

using ServiceAnswer = account::BackendAnswer;

inline constexpr std::string_view kStoragePrefix = "/library-storage";

// service_request's failure when no one is signed in, and how the backup
// says it to the user.
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kSignedOutText = "Sign in to back up your library.";

// One authorised request to the service; `path` (from "/") follows the
// backend's address. Every status is an answer, with a body that is not
// JSON as null. Failures: "signed_out", the token's own failure, or "Could
// not reach Tessivar: " and the client's description.
boost::asio::awaitable<Result<ServiceAnswer, std::string>> service_request(api::AppState& state,
                                                                           std::string_view method,
                                                                           std::string_view path,
                                                                           std::optional<nlohmann::json> body);

// "/library-storage/objects/<id>" and "/library-storage/uploads/<id>/commit"
// with the id as one encoded path segment; none for the ids "", "." and
// "..", which must send nothing.
std::optional<std::string> object_path(std::string_view object_id);
std::optional<std::string> commit_path(std::string_view object_id);

// Reads the plan's usage; on a 200 stores usedBytes and limitBytes (each
// only when a whole number >= 0) and publishes the status. Anything else
// changes nothing and reaches nobody.
boost::asio::awaitable<void> refresh_usage(api::AppState& state);

// Writes one block blob with a PUT to `url`: the file at `file` when given
// (streamed, never whole in memory), else `bytes`. No credential of the
// account goes along; the address carries the storage's own, so it must
// be https (plain http only to loopback). An upload on which nothing moves
// for `stall` fails.
boost::asio::awaitable<Status<std::string>> upload_object(std::optional<std::string> bytes, std::string url,
                                                          std::string mime, std::optional<std::filesystem::path> file,
                                                          std::chrono::milliseconds stall);

// The error code of an upload request answered outside 200 and 201, and of
// a commit answered so.
std::string upload_error_code(const nlohmann::json& body);
std::string commit_error_code(const nlohmann::json& body);

}  // namespace tessivar::library_sync
