// core.xml, the file that holds the core's one setting: whether memory throttling is enabled.
// Reading takes only the Throttling attribute of the first "Memory" child of the document's first
// element, as an integer read the way TinyXML's integer query reads it (a decimal number at the
// start of the value, "%d"); anything missing or unreadable leaves throttling enabled.
// Writing replaces the file atomically: a crash or a full disk leaves the old content or the new,
// never a truncated file. Any thread; no state.
#pragma once

#include <tinyxml.h>

#include <string>

// Whether throttling is enabled according to the file at `path` (true when it cannot be read).
bool ReadThrottlingSetting(const std::string& path);

// Writes `document` to `path` in TinyXML's file form: a temporary file in the same directory,
// flushed to disk, then renamed over the old one. False when any step failed; the old file is
// then untouched and no temporary file is left.
bool SaveDocumentAtomically(const TiXmlDocument& document, const std::string& path);
