// The delivery walk of the event-handler thread: every queued event to its receivers.
#include "core/core.h"
#include "events/match.h"

void Core::DrainQueue(const pt::thread& handler) {
  CoreEvent event;
  // SIZE_MAX means no stop has been seen yet. After a stop, this counts the events still owed:
  // with 3 queued at the stop, exactly 3 more are delivered, then the walk returns.
  size_t left = SIZE_MAX;  // once the stop is seen: the events still to deliver
  while (left > 0 && m_eventQueue.Pop(&event)) {
    Deliver(event);
    if (left != SIZE_MAX) {
      --left;
    } else if (handler.is_signaled()) {
      left = m_eventQueue.Size();
    }
  }
}

void Core::Deliver(const CoreEvent& event) {
  const CoreEventFields& fields = event.fields;
  const void* data = fields.data;
  uint32_t match = DeliveryMatchValue(fields.eventClass);
  bool toOthers = (fields.type & TILO_TYPE_IOCTL_TO_OTHERS) != 0;

  // The Core's own hold keeps the payload alive until every receiver has had it, whatever the
  // receivers release meanwhile.
  AddHold(data, TILO_CORE_SENDER_ID);
  for (PluginRecord& plugin : m_plugins) {
    if (!plugin.library) {
      continue;
    }
    uint32_t id = plugin.info.pluginId;
    uint32_t keep = 0;
    // An event for others goes by IOCTL to every loaded plug-in with an IOCTL entry except the
    // sender, whatever its interest. The sender itself falls through and can still get it by Write
    // below.
    if (toOthers && id != fields.senderId) {
      if (plugin.ioctl == nullptr) {
        continue;
      }
      IoctlArgs args{};
      args.size = TILO_IOCTL_ARGS_SIZE;
      args.version = TILO_RECORD_VERSION;
      args.code = TILO_IOCTL_EVENT;
      args.paramSize = TILO_IOCTL_EVENT_PARAM_SIZE;
      args.paramVersion = TILO_RECORD_VERSION;
      args.dataSize = fields.dataSize;
      args.data = data;
      IoctlResult result{};
      result.size = TILO_IOCTL_RESULT_SIZE;
      result.version = TILO_RECORD_VERSION;
      result.code = TILO_IOCTL_EVENT;
      result.resultSize = TILO_IOCTL_RESULT_PART_SIZE;
      result.resultVersion = TILO_RECORD_VERSION;
      // Each receiver's hold is taken before its call. It is kept when the receiver sets keep,
      // which leaves that release to the receiver.
      AddHold(data, id);
      plugin.ioctl(&args, &result);
      keep = result.keep;
    } else if (plugin.info.acceptsWrite != 0 && plugin.write != nullptr &&
               InterestMatches(plugin.info, fields.type, match)) {
      WriteArgs args{};
      args.size = TILO_WRITE_ARGS_SIZE;
      args.version = TILO_RECORD_VERSION;
      args.fields = fields;
      WriteResult result{};
      result.size = TILO_WRITE_RESULT_SIZE;
      result.version = TILO_RECORD_VERSION;
      AddHold(data, id);
      plugin.write(&args, &result);
      keep = result.keep;
    } else {
      continue;
    }
    if (keep == 0) {
      ReleaseHold(data, id);
    }
  }
  // The Core's hold is released last. True means no receiver still holds the payload, so the copy
  // is freed here.
  if (ReleaseHold(data, TILO_CORE_SENDER_ID)) {
    FreeBuffer(data);
  }
}
