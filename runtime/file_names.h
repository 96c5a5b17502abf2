// File names are bytes. wxWidgets keeps them as Unicode text and by default converts through the
// C library's locale, which under the "C" locale cannot hold any byte above 0x7F: a directory
// such as /opt/svc-é or a plug-in file named "\xff.so" would be lost or changed on the way to the
// system. These conversions are exact both ways: bytes that form UTF-8 become those characters,
// every other byte becomes a private-use character that turns back into the same byte.
#pragma once

#include <wx/string.h>

#include <string>

// The exact conversion, for wxString::mb_str, ToStdString and wxString construction.
wxMBConv& FileNameConv();

// Makes every file function of wxWidgets (fn_str, wxDir, wxDynamicLibrary, wxFileName, working
// directory) convert names exactly. Once per process, on the main thread, before wxWidgets
// converts any name.
void UseExactFileNames();

wxString FileNameFromBytes(const std::string& bytes);
std::string FileNameBytes(const wxString& name);
