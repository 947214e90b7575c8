#include "v1_api/custom_road.hpp"

#include "api/http/error_reply.hpp"

namespace tessivar::v1_api {

boost::asio::awaitable<api::Reply> forward_to_custom(api::AppState&, const llm_api::RequestTags&,
                                                     active_model::target::Custom, std::string, std::string) {
  co_return api::error(501, "not_implemented", "Custom endpoints are not available in this build yet.");
}

}  // namespace tessivar::v1_api
