#include "tests/support/library_log.h"

#include <stdio.h>

namespace {

// The line a bare wxLogStderr writes for the record, read back from a temporary file.
std::string LibraryLine(wxLogLevel level, const std::string& text) {
  FILE* file = tmpfile();
  if (file == nullptr) {
    return "";
  }
  {
    wxLogStderr target(file);
    target.LogRecord(level, wxString::FromUTF8(text),
                     wxLogRecordInfo(__FILE__, __LINE__, __func__, nullptr));
  }
  rewind(file);
  std::string line;
  for (int c; (c = fgetc(file)) != EOF && c != '\n';) {
    line += static_cast<char>(c);
  }
  fclose(file);
  return line;
}

std::string Escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string LibraryLogLinePattern(wxLogLevel level, const std::string& text) {
  // The library's time stamp is what the line has in front of the same record logged without one.
  std::string stamped = LibraryLine(level, text);
  wxString format = wxLog::GetTimestamp();
  wxLog::DisableTimestamp();
  std::string bare = LibraryLine(level, text);
  wxLog::SetTimestamp(format);
  if (stamped.size() < bare.size() ||
      stamped.compare(stamped.size() - bare.size(), bare.size(), bare) != 0) {
    return "(the library's line could not be made)";
  }
  std::string pattern;
  for (char c : stamped.substr(0, stamped.size() - bare.size())) {
    pattern += c >= '0' && c <= '9' ? std::string("[0-9]") : Escaped(std::string(1, c));
  }
  return pattern + Escaped(bare);
}
