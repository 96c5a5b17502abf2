// Console mode: the service in the foreground. Starts the Core, waits for one character on
// standard input (or its end), stops the Core. Logs go to the library's default target (standard
// error); no signal is caught. The operator endpoint, when there is one, answers from before the
// start until after the stop. Runs on the main thread.
#pragma once

class Core;
class OperatorEndpoint;

// Returns the process's exit status: 0 after a normal stop; kEndpointUnavailable when `endpoint`
// (null: none) could not serve, before anything started.
int RunConsoleMode(Core& core, OperatorEndpoint* endpoint);
