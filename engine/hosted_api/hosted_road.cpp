#include "hosted_api/hosted_road.hpp"

#include "api/http/error_reply.hpp"

namespace tessivar::hosted_api {

boost::asio::awaitable<api::Reply> hosted_chat(api::AppState&, const llm_api::RequestTags&, std::string,
                                               std::optional<std::string>, std::string, std::string) {
  co_return api::error(501, "not_implemented", "Tessivar Models are not available in this build yet.");
}

}  // namespace tessivar::hosted_api
