/* A plug-in whose library constructor leaves a mark: the file "<its own path>.ran". Loading the
 * library (dlopen) runs the constructor before any entry is looked up, so the mark tells whether
 * anything ran code of the file at all. Otherwise a well-formed plug-in: Load, SDK version, and
 * its settings keys declared (rate, mode, in.*.subject, and cipher, a secret). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <tiloserver/tilo_plugin.h>

__attribute__((constructor)) static void LeaveMark(void) {
  Dl_info info;
  char mark[4096];
  if (dladdr((void*)LeaveMark, &info) != 0 && info.dli_fname != NULL &&
      snprintf(mark, sizeof mark, "%s.ran", info.dli_fname) < (int)sizeof mark) {
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
    }
  }
}

TILO_SETTINGS_KEYS("rate mode in.*.subject !cipher");

TILO_PLUGIN_EXPORT int32_t Load(const LoadArgs* args, PluginInfo* info) {
  (void)args;
  info->pluginId = 0x7100;
  return 0;
}
