// A Lua script for tests of the instance cache: its main chunk adds an "x" to "setup-NAME.txt" in the
// working directory each time an instance is set up, and a finalizer adds one to "closed-NAME.txt" when
// that instance's Lua state is closed. `body` follows (it must return the script's function).
#pragma once

#include <string>

namespace tarnwick::test {

inline std::string instanceMarkingScript(const std::string& name, const std::string& body) {
  return "local f = io.open('setup-" + name + ".txt', 'a') f:write('x') f:close()\n" +
         "local marker = newproxy(true)\n" +
         "getmetatable(marker).__gc = function() local g = io.open('closed-" + name +
         ".txt', 'a') g:write('x') g:close() end\n" + "keep_marker = marker\n" + body;
}

}  // namespace tarnwick::test
