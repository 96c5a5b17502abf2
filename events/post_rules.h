// The rules that decide a post: which action it is, on the queue path the order of the decisions
// and the result code each one gives, and which plug-ins an event or a request reaches and
// through which entry. The Router applies them to its routing state; the plug-in check tool applies
// them to the little state it keeps, so both answer every post and route every event alike. Only
// what does not depend on routing state is here: whether a sequence is open, whether the payload
// fits, whether the posting thread serves a request is asked of the caller.
#pragma once

#include <stdint.h>

#include "events/match.h"
#include "tiloserver/tilo_plugin.h"

enum class PostAction { kRelease, kQueue, kCancel, kRequest };

// The first rule that holds decides: a release by its exact type, whatever the sender; then
// anything with a sender is queued (an exact cancel type included); then a cancel; the rest are
// requests.
inline PostAction ClassifyPost(const CoreEventFields& fields) {
  if (fields.type == TILO_TYPE_RELEASE) {
    return PostAction::kRelease;
  }
  if (fields.senderId != TILO_NO_SENDER) {
    return PostAction::kQueue;
  }
  if (fields.type == TILO_TYPE_CANCEL) {
    return PostAction::kCancel;
  }
  return PostAction::kRequest;
}

// Stream events: type selector 0 and the stream class bit, both together.
inline bool IsStreamEvent(const CoreEventFields& fields) {
  return (fields.type & TILO_TYPE_SELECTOR_0) != 0 &&
         (fields.eventClass & TILO_EVENT_CLASS_STREAM) != 0;
}

// The core's own holder ID: a release naming it is ignored, so that no post can take away the
// hold the core keeps on a buffer while it delivers it.
inline bool MayRelease(uint32_t holder) {
  return holder != TILO_CORE_SENDER_ID;
}

// The queue path, decision by decision; the first refusal ends it:
//   1. a stream event passes its sender's sequence (3, 4 or 5 otherwise);
//   2. the payload is copied within the queue's bound (-1 otherwise; 1 once the stop has closed
//      the queue for good; either way a stream event's sequence is closed);
//   3. an answer (non-zero request key) is admitted only from a thread serving a request whose
//      key is not cancelled (1 otherwise; the copy is dropped, the sequence stays advanced);
//   4. the event is appended: 0.
// `steps` supplies the state:
//   int32_t AdmitStream(uint32_t sender, bool sequenceStart)  a result code
//   int32_t TakePayload()                                    0, or the refusal's code
//   void CloseSequence(uint32_t sender)
//   bool AdmitAnswer(uint32_t requestKey)
//   void DropPayload()
//   void Append()
// Declared inline so that the compiler folds it, with the steps, into the post path that calls
// it: the Router's steps are a class with external linkage, which alone would leave this one
// out-of-line call on every queued post.
template <typename Steps>
inline int32_t DecideQueued(const CoreEventFields& fields, Steps& steps) {
  bool stream = IsStreamEvent(fields);
  if (stream) {
    int32_t code = steps.AdmitStream(fields.senderId, fields.body[TILO_SEQUENCE_START_INDEX] == 1);
    if (code != TILO_RESULT_DONE) {
      return code;
    }
  }
  if (int32_t code = steps.TakePayload(); code != TILO_RESULT_DONE) {
    if (stream) {
      steps.CloseSequence(fields.senderId);
    }
    return code;
  }
  if (fields.requestKey != 0 && !steps.AdmitAnswer(fields.requestKey)) {
    steps.DropPayload();
    return TILO_RESULT_REFUSED;
  }
  steps.Append();
  return TILO_RESULT_DONE;
}

// Who gets a Read: a plug-in that accepts Read and exports it gets the initial one.
inline bool TakesReads(const PluginInfo& info, PluginReadEntry read) {
  return info.acceptsRead != 0 && read != nullptr;
}

// A request reaches such a plug-in when one of its masks selected by the request's type admits
// `matchValue`, the request's class folded the request's way (RequestMatchValue).
inline bool GetsRequest(const PluginInfo& info, PluginReadEntry read, uint32_t type,
                        uint32_t matchValue) {
  return TakesReads(info, read) && InterestMatches(info, type, matchValue);
}

// How a queued event reaches one plug-in; only kIoctl and kWrite call anything, the others say
// why it does not.
enum class DeliveryVia {
  kIoctl,         // IOCTL code 2: the event goes to every plug-in but its sender
  kWrite,         // Write
  kNoIoctlEntry,  // it would go through IOCTL, but the plug-in exports none
  kNoWriteEntry,  // the plug-in exports no Write
  kNotAccepted,   // acceptsWrite is 0
  kNoMask,        // no mask selected by the type admits the class
};

// The delivery decision for one event, made once per event and then asked of each plug-in.
// The first rule that holds decides: an event for the others goes to every plug-in but its
// sender through IOCTL code 2, whatever their masks and acceptsWrite say; otherwise a plug-in gets
// Write when it accepts Write, exports it, and one of its masks selected by the type admits the
// class folded the delivery way (DeliveryMatchValue).
class DeliveryRule {
 public:
  explicit DeliveryRule(const CoreEventFields& fields)
      : m_senderId(fields.senderId),
        m_type(fields.type),
        m_matchValue(DeliveryMatchValue(fields.eventClass)),
        m_toOthers((fields.type & TILO_TYPE_IOCTL_TO_OTHERS) != 0) {}

  DeliveryVia For(const PluginInfo& info, PluginWriteEntry write, PluginIoctlEntry ioctl) const {
    if (m_toOthers && info.pluginId != m_senderId) {
      return ioctl != nullptr ? DeliveryVia::kIoctl : DeliveryVia::kNoIoctlEntry;
    }
    if (write == nullptr) {
      return DeliveryVia::kNoWriteEntry;
    }
    if (info.acceptsWrite == 0) {
      return DeliveryVia::kNotAccepted;
    }
    return InterestMatches(info, m_type, m_matchValue) ? DeliveryVia::kWrite : DeliveryVia::kNoMask;
  }

 private:
  uint32_t m_senderId;
  uint32_t m_type;
  uint32_t m_matchValue;
  bool m_toOthers;
};
