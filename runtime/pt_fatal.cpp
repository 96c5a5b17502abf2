/*
 * The standard handler writes the code in at least four hex digits, plus the message, to standard
 * error and flushes; fatalerror then ends the process through _exit.
 */
#include "runtime/pt_fatal.h"

#include <stdio.h>
#include <unistd.h>

namespace pt {
namespace {

void standardfatalhandler(int code, const char* message) {
  fprintf(stderr, "\nInternal [%04x]: %s\n", code, message);
  fflush(stderr);
}

}  // namespace

fatalhandler_t fatalhandler = standardfatalhandler;

void fatalerror(int code, const char* message) {
  if (fatalhandler != nullptr) {
    fatalhandler(code, message);
  }
  _exit(code);
}

}  // namespace pt
