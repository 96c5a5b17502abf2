/*
 * Checks the configuration and prints each finding as an error or a warning while counting both,
 * then prints a summary and derives the exit status from the error count.
 */
#include "app/config_check_mode.h"

#include <stdio.h>

#include "core/config_check.h"
#include "runtime/file_names.h"

int RunConfigCheck(const wxFileName& executable) {
  size_t errors = 0;
  size_t warnings = 0;
  for (const ConfigFinding& finding : CheckConfiguration(executable)) {
    ++(finding.error ? errors : warnings);
    printf("%s: %s\n", finding.error ? "error" : "warning", FileNameBytes(finding.text).c_str());
  }
  // With one error and two warnings, the summary reads "1 error, 2 warnings".
  printf("configuration of %s: %zu error%s, %zu warning%s\n",
         FileNameBytes(executable.GetFullPath()).c_str(), errors, errors == 1 ? "" : "s", warnings,
         warnings == 1 ? "" : "s");
  fflush(stdout);
  // Warnings alone still give 0.
  return errors == 0 ? 0 : 1;
}
