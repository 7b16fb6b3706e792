#!/usr/bin/env bash
# The page road, old against new, side by side in one run:
#
#   tools/bench-road.sh [BASE_COMMIT]      (default: the merge base of HEAD with main)
#
# Builds tarnwick at the base commit (sources from `git archive`, in build-bench/base-src, built in
# build-bench/base) and the current tree (build-bench/new), starts nginx on 127.0.0.1 as the game server
# (4 KB, 40 KB and 400 KB pages and an api.php status), and runs both binaries against it, each with
# (i) the shipped pass-through scripts and (ii) a process-page.lua doing a gsub replacement.
# Measures, alternating old and new batches:
#   p50/p99 per page size, one connection per request, one at a time;
#   pages/s with 16 connections at a time (40 KB);
#   futex calls that woke a thread and context switches, per page (perf stat attached to the proxy:
#   the syscalls:sys_exit_futex tracepoint filtered on ret > 0, and context-switches);
#   copies of the page body, per page (tools/bench-road/copy_count.c preloaded: memcpy/memmove calls of
#   at least 90 % of the body size);
#   minor page faults per page (minflt of /proc/PID/stat around a batch).
# Prints every figure with the ratio new/old. Loopback only; bounded: BENCH_ROUNDS (default 6) rounds of
# BENCH_N (default 40) requests per binary and size, BENCH_LOAD_SECS (default 3) seconds per load batch.
# Needs nginx (nginx-light), perf (linux-perf) and curl: TARNWICK_DEV_TOOLS=1 tools/install-deps.sh.
set -Eeuo pipefail
trap 'echo "bench-road: failed at line $LINENO" >&2' ERR

root=$(git rev-parse --show-toplevel)
cd "$root"
base=${1:-$(git merge-base HEAD main)}
rounds=${BENCH_ROUNDS:-6}
per_batch=${BENCH_N:-40}
load_secs=${BENCH_LOAD_SECS:-3}
jobs=${JOBS:-4}
out=$root/build-bench
run=$out/run
mkdir -p "$out"

# ----- builds -----------------------------------------------------------------------------------------

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

build_tarnwick() {  # source dir, build dir
  [ -f "$2/build.ninja" ] ||
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$2" -j "$jobs" --target tarnwick >/dev/null
}

echo "bench-road: base $(git rev-parse --short "$base"), new = working tree of $(git rev-parse --short HEAD)"
# The base sources are brought up to the commit by copying only the files that differ, so that a
# different base rebuilds only what changed.
if [ "$(cat "$out/base-src.commit" 2>/dev/null)" != "$(git rev-parse "$base")" ]; then
  fresh=$(mktemp -d "$out/base-src.XXXXXX")
  git archive "$base" | tar -x -C "$fresh"
  mkdir -p "$out/base-src"
  (cd "$fresh" && find . -type f) | while read -r f; do
    cmp -s "$fresh/$f" "$out/base-src/$f" || { mkdir -p "$(dirname "$out/base-src/$f")" && cp "$fresh/$f" "$out/base-src/$f"; }
  done
  (cd "$out/base-src" && find . -type f) | while read -r f; do [ -e "$fresh/$f" ] || rm "$out/base-src/$f"; done
  rm -rf "$fresh"
  git rev-parse "$base" >"$out/base-src.commit"
fi
build_tarnwick "$out/base-src" "$out/base"
# BENCH_NEW_BUILD names an existing build directory of the working tree to use instead of build-bench/new.
new_build=${BENCH_NEW_BUILD:-$out/new}
build_tarnwick "$root" "$new_build"
g++ -O2 -std=c++20 -pthread -I bench -o "$out/road_client" tools/bench-road/road_client.cpp
gcc -O2 -shared -fPIC -o "$out/copy_count.so" tools/bench-road/copy_count.c -ldl

# ----- origin -----------------------------------------------------------------------------------------

used_ports=" "
free_port() {  # sets picked: a port nobody listens on (nor one given out before)
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))  # below the ephemeral ports of outgoing connections
    [[ $used_ports == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
    used_ports+="$p "
    picked=$p
    return
  done
}

rm -rf "$run"
mkdir -p "$run/origin/html" "$run/origin/tmp"
make_page() {  # size in KB, file
  {
    echo "<html><head><title>The Game</title></head><body>"
    local line='<tr><td class=small><a href="inventory.php?which=2">An item with a long name</a></td></tr>'
    local n=$(($1 * 1024 / (${#line} + 1)))
    for ((i = 0; i < n; i++)); do echo "$line"; done
    echo "<div style='overflow: auto'><center><table><tr><td>main</td></tr></table></center></div></body></html>"
  } >"$2"
}
for kb in 4 40 400; do make_page "$kb" "$run/origin/html/page$kb.html"; done
echo '{"status":{"name":"Bench","turnsplayed":100,"ascensions":2,"daysthisrun":5,"pwd":"pwdtoken"},"inventory":{}}' \
  >"$run/origin/html/api.json"
free_port && origin_port=$picked
cat >"$run/origin/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $run/origin/nginx.pid;
error_log $run/origin/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $run/origin/tmp/body;
  proxy_temp_path $run/origin/tmp/proxy;
  fastcgi_temp_path $run/origin/tmp/fastcgi;
  uwsgi_temp_path $run/origin/tmp/uwsgi;
  scgi_temp_path $run/origin/tmp/scgi;
  server {
    listen 127.0.0.1:$origin_port;
    root $run/origin/html;
    default_type text/html;
    location = /api.php { default_type application/json; try_files /api.json =404; }
    location ~ ^/page(4|40|400)\.php$ { try_files /page\$1.html =404; }
  }
}
EOF

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
nginx -c "$run/origin/nginx.conf" -p "$run/origin" &
pids+=($!)

# ----- proxies ----------------------------------------------------------------------------------------

version=$(sed -n 's/.*tarnwick_version = "\(.*\)";/\1/p' src/core/util.hpp)
declare -A port pid
start_proxy() {  # name (old-pass, new-gsub, ...), binary, script set
  local dir=$run/$1
  mkdir -p "$dir/scripts" "$dir/logs/info" "$dir/cache/data" "$dir/cache/files" "$dir/base"
  cp scripts/*.lua "$dir/scripts/"
  if [ "$3" = gsub ]; then
    printf '%s\n' '-- Replaces a word on every page, as a page-rewriting script does.' \
      'return function(args)' '  return (args.text:gsub("item", "thing"))' 'end' >"$dir/scripts/process-page.lua"
  fi
  # A fresh data-file stamp: no download at start.
  printf '("tarnwick/%s",%s UTC)' "$version" "$(date -u '+%Y-%m-%d %H:%M:%S')" >"$dir/cache/data/last_update"
  free_port && port[$1]=$picked
  (cd "$dir" && TARNWICK_PORT=${port[$1]} TARNWICK_DIRECTORY=$dir/base TARNWICK_LAUNCH_BROWSER=0 \
    TARNWICK_SERVER=http://127.0.0.1:$origin_port/ BENCH_COPY_MIN=$((40 * 1024 * 9 / 10)) \
    BENCH_COPY_OUT=$dir/copies LD_PRELOAD=$out/copy_count.so exec "$2" >"$dir/console.txt" 2>&1) &
  pid[$1]=$!
  pids+=($!)
}
for set in pass gsub; do
  start_proxy "old-$set" "$out/base/tarnwick" "$set"
  start_proxy "new-$set" "$new_build/tarnwick" "$set"
done
for name in "${!port[@]}"; do
  for ((i = 0; i < 100; i++)); do
    curl -sf "http://127.0.0.1:${port[$name]}/tarnwick-test" >/dev/null && continue 2
    sleep 0.1
  done
  echo "bench-road: the $name proxy does not answer:" >&2
  cat "$run/$name/console.txt" >&2
  exit 1
done

client() { "$out/road_client" "$@"; }

# The same answer bytes from old and new (the first page of a session is also its warm-up).
for set in pass gsub; do
  for kb in 4 40 400; do
    for _ in 1 2 3; do client once "${port[old-$set]}" "/page$kb.php" bench >/dev/null; done
    for _ in 1 2 3; do client once "${port[new-$set]}" "/page$kb.php" bench >/dev/null; done
    a=$(client once "${port[old-$set]}" "/page$kb.php" bench | md5sum)
    b=$(client once "${port[new-$set]}" "/page$kb.php" bench | md5sum)
    [ "$a" = "$b" ] || { echo "bench-road: old and new answer $set ${kb}KB differently" >&2; exit 1; }
  done
done
echo "answers: old and new give the same bytes for every page and script set"

# ----- figures ----------------------------------------------------------------------------------------

minflt() { awk '{print $10}' "/proc/$1/stat"; }
percentile() { sort -n "$1" | awk -v p="$2" '{v[NR]=$1} END {i=int(NR*p/100); if (i<1) i=1; if (i>NR) i=NR; print v[i]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }'; }

printf '\n%-5s %-6s %10s %10s %6s %10s %10s %6s %9s %9s\n' set page p50-old p50-new ratio p99-old p99-new ratio \
  flt-old flt-new
for set in pass gsub; do
  for kb in 4 40 400; do
    declare -A faults=([old]=0 [new]=0)
    : >"$run/lat-old" && : >"$run/lat-new"
    for ((r = 0; r < rounds; r++)); do
      for side in old new; do
        name=$side-$set
        before=$(minflt "${pid[$name]}")
        client serial "${port[$name]}" "/page$kb.php" bench "$per_batch" >>"$run/lat-$side"
        faults[$side]=$((faults[$side] + $(minflt "${pid[$name]}") - before))
      done
    done
    o50=$(percentile "$run/lat-old" 50) && n50=$(percentile "$run/lat-new" 50)
    o99=$(percentile "$run/lat-old" 99) && n99=$(percentile "$run/lat-new" 99)
    total=$((rounds * per_batch))
    printf '%-5s %-6s %10s %10s %6s %10s %10s %6s %9s %9s\n' "$set" "${kb}KB" "$o50" "$n50" "$(ratio "$o50" "$n50")" \
      "$o99" "$n99" "$(ratio "$o99" "$n99")" "$(awk -v f="${faults[old]}" -v n=$total 'BEGIN{printf "%.1f", f/n}')" \
      "$(awk -v f="${faults[new]}" -v n=$total 'BEGIN{printf "%.1f", f/n}')"
  done
done
echo "(latencies in microseconds; flt = minor page faults per page)"

printf '\n%-5s %12s %12s %6s   (16 connections, 40 KB, %s x %ss per side)\n' set pages/s-old pages/s-new ratio 2 "$load_secs"
for set in pass gsub; do
  declare -A pages=([old]=0 [new]=0) secs=([old]=0 [new]=0)
  for _ in 1 2; do
    for side in old new; do
      read -r _ got _ took _ shorts < <(client load "${port[$side-$set]}" /page40.php bench 16 "$load_secs")
      [ "$shorts" = 0 ] || echo "bench-road: $shorts short answers from $side-$set under load" >&2
      pages[$side]=$((pages[$side] + got))
      secs[$side]=$(awk -v a="${secs[$side]}" -v b="$took" 'BEGIN{print a+b}')
    done
  done
  o=$(awk -v p="${pages[old]}" -v s="${secs[old]}" 'BEGIN{printf "%.0f", p/s}')
  n=$(awk -v p="${pages[new]}" -v s="${secs[new]}" 'BEGIN{printf "%.0f", p/s}')
  printf '%-5s %12s %12s %6s\n' "$set" "$o" "$n" "$(ratio "$o" "$n")"
done

# Futex calls that returned >= 1 (a FUTEX_WAKE* that woke a thread) and context switches, counted in the
# kernel by perf stat attached to the whole process (threads made later included).
perf_counts() {  # proxy name, output file; runs a batch of 40 KB pages meanwhile
  perf stat -x, -o "$2" -e syscalls:sys_exit_futex --filter 'ret > 0' -e context-switches -p "${pid[$1]}" &
  local counter=$!
  sleep 0.5
  client serial "${port[$1]}" /page40.php bench "$n" >/dev/null
  sleep 0.1  # the last page's log writes
  kill -INT "$counter" && wait "$counter" 2>/dev/null || true
}
count_of() { awk -F, -v e="$2" -v n="$n" '$3 == e { printf "%.1f", $1 / n }' "$1"; }
copies_now() {  # proxy name
  rm -f "$run/$1/copies"
  kill -USR2 "${pid[$1]}"
  local tries=0
  while [[ ! -s $run/$1/copies && $tries -lt 50 ]]; do sleep 0.02 && tries=$((tries + 1)); done
  cat "$run/$1/copies"
}

n=$per_batch
printf '\n%-5s %10s %10s %10s %10s %10s %10s   (40 KB, per page, %s pages)\n' set wakes-old wakes-new \
  cswch-old cswch-new copies-old copies-new "$n"
for set in pass gsub; do
  declare -A wakes cswch copies
  for side in old new; do
    name=$side-$set
    c0=$(copies_now "$name")
    client serial "${port[$name]}" /page40.php bench "$n" >/dev/null
    c1=$(copies_now "$name")
    copies[$side]=$(awk -v a="$c0" -v b="$c1" -v n="$n" 'BEGIN{printf "%.1f", (b-a)/n}')
    perf_counts "$name" "$run/perf-$name"
    wakes[$side]=$(count_of "$run/perf-$name" syscalls:sys_exit_futex)
    cswch[$side]=$(count_of "$run/perf-$name" context-switches)
  done
  printf '%-5s %10s %10s %10s %10s %10s %10s\n' "$set" "${wakes[old]}" "${wakes[new]}" "${cswch[old]}" \
    "${cswch[new]}" "${copies[old]}" "${copies[new]}"
done
echo "(wakes = futex calls that woke a thread; cswch = context switches; copies = memcpy/memmove >= 36 KB)"
