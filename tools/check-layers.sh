#!/usr/bin/env bash
# The layer check: fails on any include that points up the layers core <- http <- game <- lua <- proxy.
# The link alone does not refuse a wrong-way include of something defined in a header (a template, an
# inline function, a record), so this script reads the includes themselves.
#
# A file in src/<layer>/ or tests/<layer>/ may include its own layer and the ones below; the shared test
# helpers in tests/support/ only core (their library links only core); src/main.cpp, tests/e2e/, bench/
# and fuzz/ sit above every layer. The Lua C headers (lua.h, lauxlib.h, lualib.h) belong to src/lua/ alone.
# Both include forms count ("..." and <...>), and a path with ".." is resolved from the including file.
#
# Prints each offending include as "file:line: text" and exits 1 when there is any; run by make test.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rnE --include='*.cpp' --include='*.hpp' --include='*.c' --include='*.h' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' src tests bench fuzz |
  awk '
    BEGIN {
      split("core http game lua proxy", names, " ")
      for (i in names) rank[names[i]] = i
      split("lua.h lauxlib.h lualib.h", names, " ")
      for (i in names) luaHeader[names[i]] = 1
    }
    # The highest layer the file may include, or 0 for a file above every layer.
    function allowedRank(file, parts) {
      split(file, parts, "/")
      if ((parts[1] == "src" || parts[1] == "tests") && (parts[2] in rank)) return rank[parts[2]]
      if (parts[1] == "tests" && parts[2] == "support") return rank["core"]
      return 0
    }
    # The path of an include with ".." resolved from the including file, relative to the tree.
    function resolve(file, path, n, parts, out, k, i) {
      if (path !~ /(^|\/)\.\.(\/|$)/) return path
      sub(/[^\/]*$/, "", file)
      n = split(file path, parts, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
      sub(/^src\//, "", path)
      return path
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      path = text; sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", path); sub(/[">].*/, "", path)
      base = path; sub(/.*\//, "", base)
      layer = resolve(file, path); sub(/\/.*/, "", layer)
      if (layer == resolve(file, path)) layer = ""
      limit = allowedRank(file)
      reason = ""
      if ((base in luaHeader) && file !~ /^src\/lua\//) reason = "the Lua C headers belong to src/lua/"
      else if (limit && (layer in rank) && rank[layer] > limit) reason = layer " is above this file'"'"'s layer"
      if (reason != "") {
        sub(/^[ \t]*/, "", text)
        printf "%s:%s: %s  (%s)\n", file, line, text, reason
        failed = 1
      }
    }
    END {
      if (failed) {
        print "check-layers: wrong-way includes found (core <- http <- game <- lua <- proxy)" > "/dev/stderr"
        exit 1
      }
    }'
