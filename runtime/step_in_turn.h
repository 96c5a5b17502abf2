// A lifecycle whose steps must come in a fixed order: each step names the stages it may follow.
// A step out of its turn is a bug of the caller, not a condition to handle: the process ends with
// a line on standard error naming the object, the step and the stage it found.
// Threads: whichever thread owns the lifecycle; nothing here is shared.
#pragma once

#include <initializer_list>

namespace pt {

// Writes "Internal: <what> step <step> out of its turn (at <stage>)" and aborts.
[[noreturn]] void StepOutOfTurn(const char* what, const char* step, int stage);

// Moves `stage` on to `next` when it is one of `allowed`; ends the process otherwise.
template <typename Stage>
void StepInTurn(const char* what, const char* step, Stage& stage,
                std::initializer_list<Stage> allowed, Stage next) {
  for (Stage from : allowed) {
    if (from == stage) {
      stage = next;
      return;
    }
  }
  StepOutOfTurn(what, step, static_cast<int>(stage));
}

}  // namespace pt
