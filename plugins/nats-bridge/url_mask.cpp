#include "plugins/nats-bridge/url_mask.h"

namespace natsbridge {

std::string MaskUrl(const std::string& url) {
  size_t scheme = url.find("://");
  size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) {
    end = url.size();
  }
  // The last '@' of the authority ends the user information: a password may hold an '@' too.
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < begin) {
    return url;
  }
  size_t colon = url.find(':', begin);
  std::string user =
      colon != std::string::npos && colon < at ? url.substr(begin, colon - begin) + ":" : "";
  return url.substr(0, begin) + user + "<hidden>" + url.substr(at);
}

std::string MaskUrls(const std::vector<std::string>& urls) {
  std::string text;
  for (const std::string& url : urls) {
    text += (text.empty() ? "" : ", ") + MaskUrl(url);
  }
  return text;
}

}  // namespace natsbridge
