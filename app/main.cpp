// Process entry: hands the arguments to wxWidgets, which creates the application object
// (after checking that the program and the library were built alike) and runs it. The value of
// its OnRun is the exit status.
#include <fcntl.h>
#include <unistd.h>
#include <wx/app.h>

#include <string>
#include <vector>

#include "app/tilo_server_app.h"
#include "runtime/file_names.h"

wxIMPLEMENT_APP_NO_MAIN(tiloServerApp);

namespace {

// Standard input, output and error that the starter left closed are opened on /dev/null, before
// anything else can open a file: otherwise the next files opened (a lock, the signal pipe, a
// plug-in's settings) would take their numbers, and the service's and the plug-ins' output would
// be written into them.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      // The lowest free number is taken: `fd` itself, as every lower one is open by now.
      open("/dev/null", O_RDWR);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  UseExactFileNames();
  KeepProgramName(argc > 0 ? argv[0] : nullptr);
  // The arguments are bytes. wxWidgets would convert them through the locale and drop any it
  // cannot convert (a program name in a directory that is not UTF-8, under a UTF-8 locale), so
  // that the first option would pass for the program name; converted exactly here, every argument
  // keeps its place.
  std::vector<std::wstring> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  std::vector<wxChar*> pointers;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(FileNameFromBytes(argv[i]).ToStdWstring());
    pointers.push_back(arguments.back().data());
  }
  pointers.push_back(nullptr);
  int count = argc;
  return wxEntry(count, pointers.data());
}
