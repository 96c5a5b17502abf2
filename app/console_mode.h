// Console mode: the service in the foreground. Starts the Core, waits for one character on
// standard input (or its end), stops the Core. Logs go to the library's default target (standard
// error); no signal is caught. Runs on the main thread.
#pragma once

class Core;

// Returns the process's exit status: 0 after a normal stop.
int RunConsoleMode(Core& core);
