// The entries of the NATS bridge plug-in: settings and connection at Load, events through
// Write, requests through Read, and the connection's end at Close and Unload.
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <tiloserver/tilo_plugin.h>
#include "plugins/nats-bridge/bridge.h"
#include "plugins/nats-bridge/setting_names.h"
#include "plugins/nats-bridge/settings.h"
#include "plugins/nats-bridge/url_mask.h"

namespace {

// Written by Load, read by every later entry (the core calls nothing else before Load returns);
// the bridge is stopped by Close and destroyed by Unload, after the last Read call returned.
std::unique_ptr<natsbridge::Bridge> g_bridge;
natsbridge::Settings g_settings;
CoreCallbackFunc g_post = nullptr;
bool g_libraryOpen = false;

void Log(int level, const std::string& line) {
  tilo_log(level, "%s", line.c_str());
}

std::string MachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return "host";
  }
  return name;
}

// Every key of the settings file, as the service read it.
std::vector<std::string> SettingKeys() {
  std::vector<std::string> keys;
  for (unsigned i = 0; const char* key = tilo_config_key(i); ++i) {
    keys.emplace_back(key);
  }
  return keys;
}

// A credentials file that others may read gives the broker account away. (The settings file
// holding a token is the service's to warn about: it does so for every plug-in's secrets.)
void WarnIfReadableByOthers(const std::string& path) {
  struct stat info;
  if (!path.empty() && stat(path.c_str(), &info) == 0 &&
      (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    tilo_log(TILO_LOG_WARNING,
             "credentials file %s is readable by others than its owner (mode %04o); make it "
             "readable by the service's user only (chmod 600)",
             path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
  }
}

}  // namespace

TILO_PLUGIN_EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  std::vector<std::string> errors;
  if (!natsbridge::ParseSettingsStrictly(
          tilo_config, SettingKeys(), natsbridge::HostToken(MachineName()), &g_settings, &errors)) {
    for (const std::string& line : errors) {
      tilo_log(TILO_LOG_ERROR, "%s: %s", tilo_config_path(), line.c_str());
    }
    info->loadError = 1;
    return 1;
  }
  WarnIfReadableByOthers(g_settings.credentialsFile);
  std::string error;
  if (nats_Open(-1) != NATS_OK) {
    tilo_log(TILO_LOG_ERROR, "the NATS client library cannot start");
    info->loadError = 2;
    return 1;
  }
  g_libraryOpen = true;
  g_post = args->callback;
  // Preparing the connection here lets a credentials or CA file that cannot be used fail the
  // load. The bridge connects in the background: the load never waits for a broker.
  g_bridge = std::make_unique<natsbridge::Bridge>(g_settings, g_post, Log);
  natsbridge::HostMetricsApi metrics;
  metrics.counter = tilo_metric_counter;
  metrics.gauge = tilo_metric_gauge;
  metrics.add = tilo_metric_add;
  metrics.set = tilo_metric_set;
  metrics.health = tilo_health;
  g_bridge->SetMetricsApi(metrics);
  if (!g_bridge->Start(&error)) {
    tilo_log(TILO_LOG_ERROR, "%s: %s", tilo_config_path(), error.c_str());
    g_bridge->Stop();
    nats_CloseAndWait(5000);
    g_libraryOpen = false;
    g_bridge.reset();
    info->loadError = 3;
    return 1;
  }
  tilo_log(TILO_LOG_INFO, "host %s bridging to %s", g_settings.host.c_str(),
           natsbridge::MaskUrls(g_settings.servers).c_str());
  info->pluginId = g_settings.pluginId;
  bool asks = false;
  for (int i = 0; i < TILO_INTEREST_MASK_COUNT; ++i) {
    // One set of masks serves both paths: events out (Write) and requests out (Read).
    info->interestMask[i] = g_settings.outMask[i] | g_settings.requestMask[i];
    asks = asks || g_settings.requestMask[i] != 0;
  }
  info->acceptsWrite = 1;
  info->acceptsRead = asks ? 1 : 0;
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Write(const WriteArgs* args, WriteResult*) {
  if (g_bridge) {
    g_bridge->OnEvent(args->fields);
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Read(const ReadArgs* args, ReadResult*) {
  if (g_bridge) {
    g_bridge->OnRequest(args->data, args->dataSize, args->requestKey);
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Close(const CloseArgs*, CloseResult*) {
  if (g_bridge) {
    g_bridge->Stop();
  }
  return 0;
}

TILO_PLUGIN_EXPORT int32_t Unload(const UnloadArgs*, UnloadResult*) {
  if (g_bridge) {
    g_bridge->Stop();
  }
  if (g_libraryOpen) {
    // The client library's own threads end before the bridge they call goes, and before the
    // library is closed with this plug-in.
    nats_CloseAndWait(5000);
    g_libraryOpen = false;
  }
  g_bridge.reset();
  return 0;
}
