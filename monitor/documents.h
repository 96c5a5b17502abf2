// The XML documents the core publishes to its plug-ins and keeps in core.xml, built as TinyXML
// documents: a declaration without version, encoding or standalone value, then one root element
// "Korvo". Integer attributes print as signed decimals, so the core's ID 0x80000000 reads
// "-2147483648". Pure functions; any thread.
#pragma once

#include <stdint.h>
#include <time.h>
#include <tinyxml.h>

#include <string>
#include <vector>

// The version the module status document gives the core: the version of the protocol between
// the core and its plug-ins (records, notices, documents) that plug-ins were written against. It
// is not the service's release (tiloserver --version) and stays the same across releases.
extern const char kCoreProtocolVersion[];

// The core's own module identifier, as its documents print it.
constexpr int32_t kCoreModuleId = INT32_MIN;  // 0x80000000

// What the module status document lists of one plug-in.
struct ModuleEntry {
  std::string fileName;
  int32_t openCode = 0;
  int64_t loadTime = 0;  // milliseconds; printed as their low 32 bits
  int64_t openTime = 0;
  uint32_t id = 0;
};

// One line, no indentation: `<?xml ?><Korvo ...>...</Korvo>`, childless elements closed " />".
std::string PrintCompact(const TiXmlDocument& document);

// The core's setting: <Korvo Delta="0"><Memory ID="-2147483648" Throttling="1|0" /></Korvo>
TiXmlDocument SettingsDocument(bool throttlingEnabled);
// <Korvo><Memory ID="-2147483648" Throttling="1|0" Time="<seconds>" /></Korvo>
TiXmlDocument ThrottleDocument(bool throttling, time_t time);
// The core (its executable's file name) and every plug-in, in table order.
TiXmlDocument ModuleStatusDocument(const std::string& executableName,
                                   const std::vector<ModuleEntry>& plugins);
