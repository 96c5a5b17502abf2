/*
 * Prints StepInTurn's failure line to standard error, then aborts, so the function never returns.
 */
#include "runtime/step_in_turn.h"

#include <stdio.h>
#include <stdlib.h>

namespace pt {

void StepOutOfTurn(const char* what, const char* step, int stage) {
  fprintf(stderr, "\nInternal: %s step %s out of its turn (at %d)\n", what, step, stage);
  abort();
}

}  // namespace pt
