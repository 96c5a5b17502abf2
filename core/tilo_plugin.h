/* The plug-in interface lives in include/tiloserver/tilo_plugin.h; this file only forwards to it
 * until every include names the new place. */
#include "tiloserver/tilo_plugin.h"
