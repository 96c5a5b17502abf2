// Keys of the bridge's settings file that it does not know. A typo such as `out.jetstraem`
// would otherwise be ignored, and the setting the operator meant would silently keep its
// default; so every key of the file must be one the bridge reads.
//
// The known keys are those ParseSettings asks for: ParseSettingsStrictly records them while it
// parses, so a key added to ParseSettings is known here without a list to keep in step. Pure
// functions; any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "plugins/nats-bridge/settings.h"

// The keys the bridge declares to the service (TILO_SETTINGS_KEYS, in setting_names.cpp), so that
// the service's start, --check-config and the check tool refuse a typo before any bridge code
// runs; ParseSettingsStrictly still judges the file against what ParseSettings asks for.
extern "C" const char tilo_plugin_settings_keys[];

namespace natsbridge {

// The known key nearest to `key` (fewest single-character edits), or "" when none is close
// enough to be worth suggesting.
std::string NearestKey(const std::string& key, const std::set<std::string>& known);

// ParseSettings, and more: every key of `keys` (all the keys of the file) that ParseSettings
// did not ask for is a fault of its own. False with one line per fault in `errors`, unknown keys
// first ("unknown setting "out.jetstraem" (did you mean "out.jetstream"?)"), then the first
// malformed value.
bool ParseSettingsStrictly(const SettingLookup& lookup, const std::vector<std::string>& keys,
                           const std::string& defaultHost, Settings* settings,
                           std::vector<std::string>* errors);

}  // namespace natsbridge
