/* The __call metamethod of host-function userdata. The host side (hsmethod__call) never raises and never
 * throws: it reports a failure as a negative count with the error value on top. Only here, in a C frame
 * after the host side has returned and every host destructor has run, is the error raised. */
#include <lua.h>

int hsmethod__call(lua_State* L);

int hsmethod__call_guard(lua_State* L) {
  int count = hsmethod__call(L);
  if (count < 0) return lua_error(L);
  return count;
}
