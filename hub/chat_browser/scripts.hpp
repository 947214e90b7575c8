// chat_browser/scripts: the key script and the page kit, the .js files of
// this folder, built into the program as they are. Internal to chat_browser.
#pragma once

#include <string_view>

namespace tessivar::chat_browser::scripts {

extern const std::string_view kKeyScript;  // with its placeholder __NONCE__
extern const std::string_view kPageKit;    // declares __tessivarKit(op, args)

}  // namespace tessivar::chat_browser::scripts
