// Broker URLs as they may be shown: `nats://alice:PASSWORD@host:4222` carries a password (and
// `nats://TOKEN@host` a token) in its user information, which must never reach a log line.
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace natsbridge {

// `url` with everything between "://" and its last '@' masked ("nats://<hidden>@host"), whatever
// the password holds: the service's one rule for secrets (tiloserver/tilo_secrets.h). A URL
// without user information comes back unchanged.
std::string MaskUrl(const std::string& url);

// The URLs masked and joined with ", ".
std::string MaskUrls(const std::vector<std::string>& urls);

}  // namespace natsbridge
