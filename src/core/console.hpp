// The one console writer: whole lines to standard output under one lock, so lines of concurrent threads
// never mix. Standard output is line-buffered (set once at start-up by the entry point).
//
// Any thread may call consoleLine. A line is written with a trailing newline; write errors are ignored.
#pragma once

#include <string_view>

namespace tarnwick {

void consoleLine(std::string_view line);
// Flushes standard output; used before the process ends.
void consoleFlush();

}  // namespace tarnwick
