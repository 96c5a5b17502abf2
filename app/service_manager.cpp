#include "app/service_manager.h"

#include <systemd/sd-daemon.h>

void NotifyServiceManager(const char* state) {
  // A manager that has gone or a full socket buffer is no reason to stop: the result is not
  // needed, and 0 (no manager) is the common case outside systemd.
  sd_notify(0, state);
}
