#include "config/config.hpp"

#ifndef TESSIVAR_HUB_DEV_URL
#error "TESSIVAR_HUB_DEV_URL is set by the build"
#endif

namespace tessivar::config {

Context build_context() {
  Context context;
  context.front = FrontSource{TESSIVAR_HUB_DEV_URL, TESSIVAR_HUB_DEV_PAGE != 0};
  context.permissions = &page_permissions();
  context.assets = &assets::embedded();
  return context;
}

bool is_local_content(std::string_view uri, const FrontSource& front) {
  if (uri.starts_with(kAppStart)) return true;
  const std::string_view dev = front.dev_url;
  if (!front.use_dev_url || dev.empty() || !uri.starts_with(dev)) return false;
  // The address itself or a path below it, never another host that merely
  // begins with its name (http://localhost:5173.evil).
  std::string_view rest = uri.substr(dev.size());
  return rest.empty() || dev.ends_with('/') || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool main_view_may_load(std::string_view uri, const FrontSource& front) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  return is_local_content(uri, front);
}

}  // namespace tessivar::config
