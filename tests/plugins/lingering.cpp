// A C++ plug-in whose library the dynamic loader never unloads, so that its static destructor runs
// only when the process exits, long after its Unload: there it logs and asks for its settings,
// as C++ plug-ins that log from destructors do. Built two ways: linked with -z nodelete
// (LINGERING_NODELETE), and with a static local of an inline function, which g++ makes a unique
// global symbol that keeps the library loaded (LINGERING_UNIQUE).
#include <tiloserver/tilo_plugin.h>

struct Farewell {
  ~Farewell() {
    const char* path = tilo_config_path();
    const char* greeting = tilo_config("greeting");
    tilo_log(TILO_LOG_INFO, "farewell from a static destructor: path %s greeting %s",
             path != nullptr ? path : "(none)", greeting != nullptr ? greeting : "(none)");
  }
  int calls = 0;
};

#ifdef LINGERING_UNIQUE
// Default visibility: only an exported static local becomes a unique symbol.
__attribute__((visibility("default"))) inline Farewell& TheFarewell() {
  static Farewell farewell;
  return farewell;
}
#else
Farewell g_farewell;
Farewell& TheFarewell() {
  return g_farewell;
}
#endif

TILO_PLUGIN_EXPORT int32_t Load(const TiloLoadArgs* args, TiloPluginInfo* info) {
  (void)args;
  ++TheFarewell().calls;
  info->pluginId = 0x00032000u;
  tilo_log(TILO_LOG_INFO, "loaded");
  return 0;
}
