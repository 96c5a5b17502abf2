// Process entry: hands the arguments to wxWidgets, which creates the application object
// (after checking that the program and the library were built alike) and runs it. The value of
// its OnRun is the exit status.
#include <wx/app.h>

#include "app/tilo_server_app.h"
#include "runtime/file_names.h"

wxIMPLEMENT_APP_NO_MAIN(tiloServerApp);

int main(int argc, char** argv) {
  UseExactFileNames();
  KeepProgramName(argc > 0 ? argv[0] : nullptr);
  return wxEntry(argc, argv);
}
