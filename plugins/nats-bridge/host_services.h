// The host's services to plug-ins (log, settings), as the SDK header declares them once the
// service exports them.
#pragma once

#include <tiloserver/tilo_plugin.h>

#ifndef TILO_LOG_ERROR
#define TILO_LOG_ERROR 1
#define TILO_LOG_WARNING 2
#define TILO_LOG_INFO 3
#define TILO_LOG_DEBUG 4
extern "C" {
void tilo_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* tilo_config(const char* key);
const char* tilo_config_path(void);
}
#endif
