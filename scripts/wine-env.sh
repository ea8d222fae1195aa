# Sourced by the project's scripts: the project-local Wine prefix, Xvfb and the wineserver.
#
#   wine_env_init BUILD_DIR   sets WINEPREFIX (BUILD_DIR/wineprefix), WINEDEBUG, WINEARCH, and
#                             TMPDIR (BUILD_DIR/tmp), where Wine keeps its servers' sockets
#   wine_template_ensure      makes BUILD_DIR/wine-template once (wineboot, Managed=N, Tahoma)
#   wine_prefix_fresh         copies the template into WINEPREFIX, replacing what was there
#   xvfb_start                starts Xvfb on a free display, exports DISPLAY, remembers its pid
#   wineserver_start [LOG]    starts a persistent wineserver and warms it; with LOG, what the
#                             server writes (at its stop, say) is appended there
#   wine_prefix_own DIR       a copy of the template in DIR as WINEPREFIX, with a wineserver of
#                             its own (a test that kills Wine programs on purpose: what they
#                             leave stays out of the shared wineserver)
#   wineserver_stop           stops the wineserver of WINEPREFIX, returns when it has ended, and
#                             removes its directory in TMPDIR
#   wine_env_stop             stops the wineserver of WINEPREFIX and our Xvfb (by pid), and
#                             returns when both have ended
#   wine_desktop_hold         one program that holds Wine's desktop open until wine_env_stop, for
#                             sessions that start one program with windows after another
#   wine_prefix_report        one line per process of WINEPREFIX (the wineserver and every Wine
#                             program): pid, name, state and what the kernel has it wait in, for
#                             saying what a program that does not answer is waiting for

wine_env_init() {
  WINE_BUILD_DIR=$(cd "$1" && pwd)
  export WINEPREFIX="$WINE_BUILD_DIR/wineprefix"
  export WINEARCH=win32
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko installer prompts while the prefix is made, and no interactive debugger
  # when a program crashes (it would hold a test run until its timeout).
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  # Tests that need a prefix of their own copy the template.
  export WINE_TEMPLATE="$WINE_BUILD_DIR/wine-template"
  # Wine makes a directory for every prefix's server in TMPDIR and leaves it there; so do the
  # tests' own temporary files. Inside the build tree nothing is left behind in /tmp.
  export TMPDIR="$WINE_BUILD_DIR/tmp"
  mkdir -p "$TMPDIR"
}

wine_template_ensure() {
  [ -f "$WINE_TEMPLATE/.ready" ] && return 0
  echo "Making the Wine prefix template in $WINE_TEMPLATE (once)..."
  rm -rf "$WINE_TEMPLATE"
  (
    export WINEPREFIX="$WINE_TEMPLATE"
    wineboot -i >/dev/null 2>&1 </dev/null
    # Without a window manager, every dialog close waits for a state change that never comes.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
    wineserver -w
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  )
  touch "$WINE_TEMPLATE/.ready"
}

wine_prefix_fresh() {
  rm -rf "$WINEPREFIX"
  cp -a "$WINE_TEMPLATE" "$WINEPREFIX"
}

xvfb_start() {
  # A display number whose socket file and lock file no one has. Programs in a network namespace
  # of their own (the discovery tests' dumpers) reach the X server only through its socket file,
  # /tmp/.X11-unix/XN: an X server in another namespace that took a number already in use there
  # (-displayfd picks the lowest number its own namespace has free, :0 in every fresh one) would
  # replace that file, and those programs would open their windows on the other display.
  # Another script that picked the same number at the same moment makes this one's Xvfb end at
  # once: then the next number is tried.
  local n i attempt
  n=$((20 + RANDOM % 400))
  for attempt in 1 2 3 4 5; do
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    XVFB_PID=$!
    for i in $(seq 1 200); do
      if [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$XVFB_PID" 2>/dev/null; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    n=$((n + 1))
  done
  XVFB_PID=""
  echo "Xvfb did not start" >&2
  return 1
}

wineserver_start() {
  if [ -n "${1:-}" ]; then wineserver -p 2>>"$1"; else wineserver -p; fi
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

wine_prefix_own() {
  mkdir -p "$1" && cp -a "$WINE_TEMPLATE/." "$1" || return 1
  export WINEPREFIX=$1
  wineserver_start
}

# -k ends the prefix's programs and its server without waiting for them; -w waits until the
# server has gone, so nothing of Wine is left to print once the caller's output has ended.
wineserver_stop() {
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  # The server's directory (named after the prefix's device and inode) holds only a lock now.
  [ -d "$WINEPREFIX" ] &&
    rm -rf "${TMPDIR:-/tmp}"/wine-*/"$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))"
  return 0
}

# Wine closes its desktop and ends the desktop's process (explorer.exe) about a second after the
# last program with windows has ended, and starts them again for the next: a program that starts
# just then can wait 10 s and open no window at all. The driver's hold-desktop keeps it open; its
# output goes nowhere, so that the desktop's process, started for it, holds no caller's pipe.
wine_desktop_hold() {
  local holder="$WINE_BUILD_DIR/tools/dumper-driver/dumper-driver.exe"
  [ -f "$holder" ] || return 0
  wine "$holder" hold-desktop </dev/null >/dev/null 2>&1 &
  WINE_DESKTOP_HOLDER_PID=$!
}

wine_env_stop() {
  if [ -n "${WINE_DESKTOP_HOLDER_PID:-}" ]; then
    kill "$WINE_DESKTOP_HOLDER_PID" 2>/dev/null
    # Its status is that of a killed program: not a failure of the stop (set -e in callers).
    wait "$WINE_DESKTOP_HOLDER_PID" 2>/dev/null || true
    WINE_DESKTOP_HOLDER_PID=""
  fi
  [ -n "${WINEPREFIX:-}" ] && wineserver_stop
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
  return 0
}

wine_prefix_report() {
  local d name state wchan t
  for d in /proc/[0-9]*; do
    [ -O "$d" ] || continue
    { tr '\0' '\n' <"$d/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null || continue
    name=$({ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null | sed 's/ *$//')
    state=$(sed -n 's/^State:[[:space:]]*//p' "$d/status" 2>/dev/null)
    # Each thread's wait, counted: "3 x futex_wait_queue, 1 x do_sys_poll".
    wchan=$(for t in "$d"/task/*; do { cat "$t/wchan"; echo; } 2>/dev/null; done |
            sed 's/^0$/running/; /^$/d' | sort | uniq -c |
            awk '{ printf "%s%d x %s", (NR > 1 ? ", " : ""), $1, $2 }')
    echo "  pid ${d#/proc/}, $state, threads waiting in: ${wchan:-?}; $name"
  done
}
