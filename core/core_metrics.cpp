// The Core's answers to an operator: its figures, read from the router's counters, the payload
// memory and the clock.
#include "core/core.h"

#include <map>

#include "core/host_services.h"
#include "events/payload_memory.h"
#include "events/router.h"

CoreMetrics Core::ReadMetrics() {
  CoreMetrics metrics;
  PluginCounterTable& table = m_router->Counters();
  std::map<uint32_t, size_t> held = m_router->BuffersHeld();
  auto read = [](const PluginCounters& counters, PluginMetrics& figures) {
    figures.fileName = counters.FileName();
    figures.posted = counters.Posted();
    for (size_t index = 0; index < figures.refused.size(); ++index) {
      figures.refused[index] = counters.Refused(index);
    }
    figures.deliveredWrite = counters.Delivered(PluginCounters::Via::kWrite);
    figures.deliveredIoctl = counters.Delivered(PluginCounters::Via::kIoctl);
    figures.readsStarted = counters.ReadsStarted();
    figures.missedInReload = counters.MissedInReload();
    for (size_t reason = 0; reason < figures.readsSkipped.size(); ++reason) {
      figures.readsSkipped[reason] = counters.ReadsSkipped(reason);
    }
    figures.wait = counters.Latency().wait.Read();
    figures.writeDuration = counters.Latency().writeDuration.Read();
    figures.ioctlDuration = counters.Latency().ioctlDuration.Read();
  };
  uint64_t posted = 0;
  for (const PluginCounters* counters : table.Rows()) {
    PluginMetrics& figures = metrics.plugins.emplace_back();
    read(*counters, figures);
    auto found = held.find(counters->Id());
    figures.buffersHeld = found != held.end() ? found->second : 0;
    posted += figures.posted;
  }
  read(table.OtherRow(), metrics.other);
  metrics.other.fileName = kOtherPluginLabel;
  posted += metrics.other.posted;

  metrics.requests = table.Requests();
  metrics.notices = table.Notices();
  metrics.reloads = m_reloads.load(std::memory_order_relaxed);
  metrics.refusedAtStop = table.RefusedAtStop();
  metrics.freedAtStop = table.FreedAtStop();
  // Events queued so far less those delivered. A post is counted once it has returned, by when
  // its event may already be delivered: for that moment the difference is short, never shown
  // below 0.
  Router::Reading router = m_router->Now();
  uint64_t accepted = posted + metrics.notices;
  metrics.queuedEvents = accepted > router.delivered ? accepted - router.delivered : 0;
  metrics.queuedBytes = router.queuedBytes;
  int64_t payloadBytes = payload::LiveBytes();
  metrics.payloadBytes = payloadBytes > 0 ? static_cast<uint64_t>(payloadBytes) : 0;
  metrics.throttling = m_router->Throttled();
  metrics.taps = m_router->Taps().Attached();
  metrics.tapDropped = m_router->Taps().DroppedTotal();
  std::chrono::steady_clock::time_point start = m_startTime.load();
  if (start != std::chrono::steady_clock::time_point{}) {
    metrics.uptimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::vector<Listed> listed;
  std::string slowPlugin;
  {
    pt::MutexLock lock(m_statusMutex);
    listed = m_listed;
    slowPlugin = m_slowCall.plugin;
  }
  for (const Listed& entry : listed) {
    const PluginStatus& status = entry.status;
    const bool slow = !slowPlugin.empty() && status.fileName == slowPlugin;
    metrics.up.push_back({status.fileName, status.loaded,
                          status.loaded && (!status.hasOpen || status.openCode == 0),
                          status.openCode, slow});
    if (entry.host != nullptr) {
      PluginHealth::Reading health = entry.host->health.Read();
      // A call a watchdog found running long degrades the plug-in as /health says, under a reason
      // that does not change while it lasts (one series, not one per second).
      if (slow) {
        health.reason += std::string(health.state != TILO_HEALTH_OK ? "; " : "") +
                         "its Write or IOCTL has not returned";
        health.state = TILO_HEALTH_DEGRADED;
      }
      metrics.health.push_back(
          {status.fileName, health.state != TILO_HEALTH_OK, std::move(health.reason)});
      metrics.pluginOwn.push_back({entry.status.fileName, entry.host->metrics.Read()});
    }
  }
  metrics.process = ReadProcess();
  return metrics;
}
