/* Preloaded into a launched service: libdaemon's daemon_signal_init fails as it does when no
 * descriptor is left for its signal pipe. */
#include <errno.h>

int daemon_signal_init(int signal, ...) {
  (void)signal;
  errno = EMFILE;
  return -1;
}
