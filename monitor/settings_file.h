// core.xml, the file that holds the core's one setting: whether memory throttling is enabled.
// Reading takes only the Throttling attribute of the first "Memory" child of the document's first
// element, as an integer read the way TinyXML's integer query reads it (a decimal number at the
// start of the value, "%d"), except that a number outside int's range counts as no number
// instead of wrapping; anything missing or unreadable leaves throttling enabled.
// Only a regular file of at most kMaxSettingsBytes with at most kMaxSettingsElements elements is
// parsed: it is opened without blocking (a FIFO or a device is never waited for), its size is
// checked before anything is allocated, and the element count bounds TinyXML's recursion.
// Writing replaces the file atomically: a crash or a full disk leaves the old content or the new,
// never a truncated file. Any thread; no state.
#pragma once

#include <stddef.h>
#include <tinyxml.h>

#include <string>

// Far above the 84 bytes the core writes; a file larger than this is refused unread.
constexpr size_t kMaxSettingsBytes = 64 * 1024;
// The core writes two elements. TinyXML parses, prints and frees nested elements recursively, so
// the count (which bounds the depth) keeps a hostile file from exhausting the stack.
constexpr int kMaxSettingsElements = 256;

// What reading core.xml found.
struct SettingsReading {
  bool enabled = true;
  // Empty when the file was missing or said plainly what is in force. Otherwise why its content
  // was not taken as written, as a phrase that follows the file's name: "is a directory, not a
  // regular file", "has Throttling=\"off\", which is not a number", ...
  std::string problem;
};

// Reads the file at `path`. A missing file gives throttling enabled and no problem.
SettingsReading ReadSettingsFile(const std::string& path);
// Reads a file's content (its bytes as they are on disk).
SettingsReading ParseSettings(const std::string& content);

// What a start would do with the file at `path`, found without writing anything.
struct SettingsPreview {
  SettingsReading reading;  // as ReadSettingsFile reads it
  bool exists = false;      // something is at `path` (after links)
  bool changes = false;     // the rewrite would give other bytes than the file holds now
  std::string rewrite;      // the bytes the rewrite would write
  // Empty when the rewrite could be done. Otherwise why the start would leave the file as it is,
  // as a phrase that follows the file's name: "is a link owned by user 1000, ...", ...
  std::string rewriteProblem;
};
// Reads the file at `path` as a start does and works out what its rewrite with `document` would
// write and whether it could: the same link rule, the same kind of file, a directory it may
// create files in.
SettingsPreview PreviewSettingsRewrite(const TiXmlDocument& document, const std::string& path);
// `document` in TinyXML's file form, exactly as SaveDocumentAtomically writes it.
std::string FileForm(const TiXmlDocument& document);

// Keeps the bytes of the settings file at `path` beside the file it finally names (after links),
// as that name with ".rejected" appended, before a start replaces a file whose text it did not
// take as written: the operator's text is never lost to the rewrite. The copy replaces an earlier
// one atomically and gets the file's mode. Returns the copy's path; empty when nothing was kept
// (no regular file of readable size, or the copy could not be written).
std::string KeepRejectedSettings(const std::string& path);

// Writes `document` to `path` in TinyXML's file form: a temporary file in the same directory,
// flushed to disk, then renamed over the old one. When `path` is a symbolic link (owned by root
// or this process's user), the file it finally points to is replaced and the link stays. An
// existing file keeps its owner, group and mode (or is not replaced when they cannot be kept); a
// new one gets mode 0644. Nothing is written over anything but a regular file. False when any
// step failed; the old file is then untouched and no temporary file is left.
bool SaveDocumentAtomically(const TiXmlDocument& document, const std::string& path);
