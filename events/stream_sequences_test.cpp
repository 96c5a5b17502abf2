/*
 * Drives one StreamSequences through a table of steps in order. Each step's answer depends on the
 * state the earlier steps left, so the rows cannot be reordered or run apart.
 */
#include "events/stream_sequences.h"

#include <gtest/gtest.h>

#include "tiloserver/tilo_plugin.h"

namespace {

// Each step admits `times` stream events of one sender (or closes its sequence) and expects the
// answer of every one of them.
TEST(StreamSequences, AStartAdmitsSevenHundredSixtySixPerSender) {
  // Used as a repeat count, so the "whole sequence" step admits exactly the 766 events that may
  // follow a start, and the next step is the first one refused.
  const uint32_t kMax = StreamSequences::kMaxFollowing;
  struct Step {
    const char* what;
    uint32_t sender;
    char op;  // 'a' admit, 's' admit a sequence start, 'c' close
    bool throttled;
    uint32_t times;
    int32_t result;
  } steps[] = {
      {"nothing before a start", 1, 'a', false, 1, TILO_RESULT_NO_SEQUENCE},
      {"a start opens", 1, 's', false, 1, TILO_RESULT_DONE},
      {"part of the sequence", 1, 'a', false, 10, TILO_RESULT_DONE},
      {"a start again restarts the count", 1, 's', false, 1, TILO_RESULT_DONE},
      {"the whole sequence", 1, 'a', false, kMax, TILO_RESULT_DONE},
      {"one too many: full, and closed", 1, 'a', false, 1, TILO_RESULT_SEQUENCE_FULL},
      {"closed until the next start", 1, 'a', false, 1, TILO_RESULT_NO_SEQUENCE},
      {"senders count apart", 2, 's', false, 1, TILO_RESULT_DONE},
      {"throttled: refused and closed", 2, 'a', true, 1, TILO_RESULT_THROTTLED},
      {"closed by the throttling", 2, 'a', false, 1, TILO_RESULT_NO_SEQUENCE},
      {"a start while throttled too", 2, 's', true, 1, TILO_RESULT_THROTTLED},
      {"nothing opened by it", 2, 'a', false, 1, TILO_RESULT_NO_SEQUENCE},
      {"opens once throttling ends", 2, 's', false, 1, TILO_RESULT_DONE},
      {"a close", 2, 'c', false, 1, TILO_RESULT_DONE},
      {"closed by the close", 2, 'a', false, 1, TILO_RESULT_NO_SEQUENCE},
      {"the close of a closed sequence changes nothing", 3, 'c', false, 1, TILO_RESULT_DONE},
      {"nor opens one", 3, 'a', false, 1, TILO_RESULT_NO_SEQUENCE},
  };
  // One table serves all steps. The second start must wipe the earlier count of 10, or the kMax
  // step would hit the limit ten events early.
  StreamSequences sequences;
  for (const Step& step : steps) {
    for (uint32_t i = 0; i < step.times; ++i) {
      // A close answers nothing, so close rows expect TILO_RESULT_DONE, the value result starts
      // at.
      int32_t result = TILO_RESULT_DONE;
      if (step.op == 'c') {
        sequences.Close(step.sender);
      } else {
        result = sequences.Admit(step.sender, step.op == 's', step.throttled);
      }
      // The test stops at the first wrong answer, naming the step and the event's index within it.
      ASSERT_EQ(result, step.result) << step.what << " (event " << i << ")";
    }
  }
}

}  // namespace
