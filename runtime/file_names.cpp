/*
 * Exact file-name conversion: one shared UTF-8 converter that maps invalid bytes to private-use
 * characters, used by every helper and installed as wxConvFileName.
 */
#include "runtime/file_names.h"

wxMBConv& FileNameConv() {
  static wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  return conv;
}

void UseExactFileNames() {
  wxConvFileName = &FileNameConv();
}

wxString FileNameFromBytes(const std::string& bytes) {
  return wxString(bytes.data(), FileNameConv(), bytes.size());
}

std::string FileNameBytes(const wxString& name) {
  return name.ToStdString(FileNameConv());
}
