// Broker URLs as they may be shown: `nats://alice:PASSWORD@host:4222` carries a password (and
// `nats://TOKEN@host` a token) in its user information, which must never reach a log line.
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace natsbridge {

// `url` with its user information masked: "user:<hidden>@" when it has a password,
// "<hidden>@" when it is a user name alone (the client takes that for a token). A URL without
// user information comes back unchanged.
std::string MaskUrl(const std::string& url);

// The URLs masked and joined with ", ".
std::string MaskUrls(const std::vector<std::string>& urls);

}  // namespace natsbridge
