// auth_pages: the two HTML pages a browser sees of the sign-in, the result
// of a callback and the signed-out page. The texts come from the callback's
// query, so they are escaped and only ever placed as element content.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::account_api {

// "&", then "<", then ">" as entities; quotation marks stay (the texts never
// go into an attribute or a script).
std::string escape_html(std::string_view text);

// One small card: green when ok, red otherwise.
std::string auth_result_page(std::string_view title, std::string_view text, bool ok);

}  // namespace tessivar::account_api
