// One row of the Core's plug-in table: a loaded plug-in library and what the Core knows of it.
// The Core owns its rows; each row owns its library object. Written only while the Core starts
// and stops; read without a lock in between.
#pragma once

#include <wx/dynlib.h>
#include <wx/string.h>

#include <memory>

struct PluginRecord {
  std::unique_ptr<wxDynamicLibrary> library;  // the loaded shared object; never null in the table
  wxString fileName;                          // as the directory listing gave it, no directory
};
