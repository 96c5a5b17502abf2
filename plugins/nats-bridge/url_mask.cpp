#include "plugins/nats-bridge/url_mask.h"

#include "tiloserver/tilo_secrets.h"

namespace natsbridge {

std::string MaskUrl(const std::string& url) {
  // The client takes a server without a scheme as nats://, and so does the mask.
  const bool bare = url.find("://") == std::string::npos;
  const std::string whole = bare ? "nats://" + url : url;
  std::string shown(whole.size() + 1, '\0');
  size_t length = tilo_mask_setting(nullptr, whole.c_str(), shown.data(), shown.size());
  if (length >= shown.size()) {
    shown.assign(length + 1, '\0');
    tilo_mask_setting(nullptr, whole.c_str(), shown.data(), shown.size());
  }
  shown.resize(length);
  return bare ? shown.substr(7) : shown;
}

std::string MaskUrls(const std::vector<std::string>& urls) {
  std::string text;
  for (const std::string& url : urls) {
    text += (text.empty() ? "" : ", ") + MaskUrl(url);
  }
  return text;
}

}  // namespace natsbridge
