/* Plug-ins that fail in one deliberate way each, for the plug-in check tool's tests. Built once
 * per fault:
 *   BROKEN_CRASH_OPEN   Open writes through a null pointer
 *   BROKEN_HANG_OPEN    Open never returns
 *   BROKEN_LOAD_ERROR   Load returns 0 but reports loadError 7
 *   BROKEN_EXIT_OPEN=N  Open ends the process with _exit(N)
 *   BROKEN_STOP_PARENT_OPEN  Open stops its parent process (SIGSTOP) and never returns
 * Otherwise every entry behaves. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

#include <tiloserver/tilo_plugin.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  (void)args;
  info->pluginId = 0x00BAD000u;
  info->interestMask[1] = 0xFFFFFFFFu;
  info->acceptsWrite = 1;
#ifdef BROKEN_LOAD_ERROR
  info->loadError = 7;
#endif
  return 0;
}

EXPORT int32_t Open(const OpenArgs* args, OpenResult* result) {
  (void)args;
  (void)result;
#ifdef BROKEN_CRASH_OPEN
  *(volatile int*)NULL = 1;
#endif
#ifdef BROKEN_HANG_OPEN
  for (;;) {
    pause();
  }
#endif
#ifdef BROKEN_EXIT_OPEN
  _exit(BROKEN_EXIT_OPEN);
#endif
#ifdef BROKEN_STOP_PARENT_OPEN
  kill(getppid(), SIGSTOP);
  for (;;) {
    pause();
  }
#endif
  return 0;
}

EXPORT int32_t Write(const WriteArgs* args, WriteResult* result) {
  (void)args;
  result->keep = 0;
  return 0;
}
