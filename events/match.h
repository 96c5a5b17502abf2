// How an event's class is compared with a plug-in's interest masks. Interest mask i applies when
// selector i is set in the event's type, and admits the event when it covers every bit of the
// folded class m. Delivery (Write, IOCTL) and requests (Read) fold the class differently:
//   delivery: m = low 24 bits | top byte shifted left by one  (bits 24-30 -> 25-31, bit 31 lost)
//   request:  m = low 24 bits | top byte shifted right by one (bits 24-31 -> 23-30)
#pragma once

#include <stdint.h>

#include "tiloserver/tilo_plugin.h"

inline uint32_t DeliveryMatchValue(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass & 0xFF000000u) << 1);
}

inline uint32_t RequestMatchValue(uint32_t eventClass) {
  return (eventClass & 0x00FFFFFFu) | ((eventClass & 0xFF000000u) >> 1);
}

// True when at least one of the plug-in's masks selected by `type` covers `matchValue`.
inline bool InterestMatches(const PluginInfo& info, uint32_t type, uint32_t matchValue) {
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    if ((type & TILO_TYPE_SELECTOR(i)) != 0 && (matchValue & info.interestMask[i]) == matchValue) {
      return true;
    }
  }
  return false;
}
