#!/bin/bash
# scripts/run at a person's display, as a person starts it at a terminal: a
# desktop of their own (the X server of display.sh, a window manager and a
# session bus, a home with nothing set), none of the screen tests' fixed
# settings. The demo must put up a visible kolv window that runs with the
# desktop's own environment, print the code of the demo account's letter,
# and, once the person's kolv ends, put everything back and end well; kolv
# logs no QML warning on the way.
#   display.sh demo_display_test.sh SOURCE BUILD
set -u
if [ "${1:-}" != --in-session ]; then
  src=$(realpath "$1") build=$(realpath "$2")
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kolv-demo-display.XXXXXX") || exit 1
  trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/home"
  # What a person's login has, and nothing of what the test runner sets.
  unset QT_QPA_PLATFORM QT_QUICK_CONTROLS_MATERIAL_THEME QT_QUICK_CONTROLS_STYLE QT_FONT_DPI \
    QT_ENABLE_HIGHDPI_SCALING QT_QUICK_BACKEND KOLV_GSETTINGS KOLV_TEST_GUI KOLV_SHOTS \
    XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME
  export HOME="$dir/home"
  dbus-run-session -- "$0" --in-session "$src" "$build" "$dir"
  exit $?
fi
src=$2 build=$3 dir=$4
out="$dir/run.log"
wm="" run="" keyring="" panel=""
finish() {
  [ -n "$run" ] && kill -TERM "$run" 2>/dev/null && wait "$run" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$keyring" ] && kill "$keyring" 2>/dev/null && wait "$keyring" 2>/dev/null
  [ -n "$panel" ] && kill "$panel" 2>/dev/null && wait "$panel" 2>/dev/null
}
trap finish EXIT
fail() {
  echo "demo_display_test: $*" >&2
  echo "--- scripts/run said:" >&2
  cat "$out" >&2
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
within() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
has() { grep -q -- "$1" "$out"; }

# The person's browser: a stand-in that notes where it runs, then sends the
# person back to the app as a sign-in page does; and the desktop's own
# controls style, which kolv replaces only for itself.
export QT_QUICK_CONTROLS_STYLE=Basic
mkdir -p "$HOME/bin" "$HOME/.local/share/applications" "$HOME/.config"
cat >"$HOME/bin/browser" <<EOF
#!/bin/sh
env >"$dir/browser.env.tmp" && mv "$dir/browser.env.tmp" "$dir/browser.env"
xdg-open 'kolv://paid' >"$dir/browser.back.log" 2>&1
echo \$? >"$dir/browser.back.tmp" && mv "$dir/browser.back.tmp" "$dir/browser.back"
EOF
chmod +x "$HOME/bin/browser"
printf '%s\n' "[Desktop Entry]" "Type=Application" "Name=Browser" "Exec=$HOME/bin/browser %u" \
  "MimeType=x-scheme-handler/https;x-scheme-handler/http;" >"$HOME/.local/share/applications/browser.desktop"
printf '%s\n' "[Default Applications]" "x-scheme-handler/https=browser.desktop" \
  "x-scheme-handler/http=browser.desktop" >"$HOME/.config/mimeapps.list"

# The person's keyring, unlocked as a login unlocks it.
printf 'login-password' | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &
keyring=$!

openbox --sm-disable &
wm=$!
# The desktop's panel, where kolv puts its tray icon.
"$build/tests/host/host_sni_watcher" >"$dir/panel.log" 2>&1 &
panel=$!
within 60 sh -c "xprop -root -notype _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" ||
  fail "openbox did not start"

# At a terminal: scripts/run shows the window only to a person at one.
script -qefc "env KOLV_RUN_NO_BUILD=1 KOLV_RUN_APP=1 KOLV_BUILD_DIR='$build' '$src/scripts/run'" /dev/null \
  >"$out" 2>&1 </dev/null &
run=$!

within 120 has "^kolv .*running" || fail "the demo did not start kolv"
id=$(timeout 120 xdotool search --sync --onlyvisible --name '^KOLV$' | head -n 1)
[ -n "$id" ] || fail "no visible KOLV window"
pid=$(xdotool getwindowpid "$id") || fail "the window has no process"
[ "$(cat "/proc/$pid/comm")" = kolv ] || fail "the window is not kolv's: $(cat "/proc/$pid/comm")"
environ=$(tr '\0' '\n' <"/proc/$pid/environ")
for name in QT_QPA_PLATFORM QT_QUICK_CONTROLS_MATERIAL_THEME QT_FONT_DPI QT_ENABLE_HIGHDPI_SCALING \
  KOLV_GSETTINGS; do
  grep -q "^$name=" <<<"$environ" && fail "kolv runs with the test runner's $(grep "^$name=" <<<"$environ")"
done
grep -q "^DISPLAY=$DISPLAY\$" <<<"$environ" || fail "kolv is not at the person's display"
geometry=$(xdotool getwindowgeometry "$id")
grep -q 'Geometry: [1-9][0-9]*x[1-9][0-9]*' <<<"$geometry" || fail "the window has no size: $geometry"

# The demo account's letter: its code shows at the terminal.
service=$(sed -n 's/^service *\(https:[^ ]*\).*/\1/p' "$out" | head -n 1)
[ -n "$service" ] || fail "the demo did not say where its service is"
has "by e-mail demo@kolv.example" || fail "the demo did not say how to sign in"
curl -sk --max-time 30 -H 'Content-Type: application/json' -d '{"email":"demo@kolv.example"}' \
  "$service/api/app/login/email" >/dev/null || fail "the service did not take the e-mail"
within 30 grep -q "^code  *[0-9]\{4,\} (the letter to demo@kolv.example)" "$out" || fail "no code was shown"

read -r width height < <(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
# A click at a place of the window given in thousandths of its size.
click() { xdotool mousemove --window "$id" $((width * $1 / 1000)) $((height * $2 / 1000)) click 1; }
picture() { import -window "$id" png:- 2>/dev/null | md5sum; }

# The consent's two steps, each taken by its button at the foot of the card
# (where a window of the first size has it): the first step gives way to
# the second, whose consent the store keeps.
prefs() { find "$TMPDIR" -path '*/kolv-home/data/KOLV/KOLV/prefs.json' -exec cat {} + 2>/dev/null; }
export -f prefs
within 30 bash -c "prefs | grep -q desktop_mode" || fail "the demo's kolv has no store of its own"
prefs | grep -q '"consent"' && fail "the demo gave the consent itself: $(prefs)"
before=$(picture)
for _ in 1 2 3; do
  click 499 847
  within 10 sh -c "[ \"\$(import -window $id png:- 2>/dev/null | md5sum)\" != '$before' ]" && break
done
for _ in 1 2 3; do
  click 499 847
  within 10 bash -c "prefs | grep -q '\"consent\"'" && break
done
prefs | grep -q '"consent"' || fail "the consent steps did not take the person's consent: $(prefs)"

# The person signs in through the browser: a click on «Войти через Google»
# (where the sign-in screen puts it in a window of the first size). The
# browser runs as the person's own program; its way back finds kolv.
for _ in 1 2 3; do
  click 724 574
  within 20 test -e "$dir/browser.back" && break
done
[ -e "$dir/browser.env" ] || fail "the browser was not opened"
within 30 test -e "$dir/browser.back" || fail "the browser's xdg-open kolv:// did not end"
browser=$(cat "$dir/browser.env")
# The person's own folders, as this session has them (set or not).
for name in XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME KOLV_PERSON_ENV; do
  own=$(env | grep "^$name=" || true)
  got=$(grep "^$name=" <<<"$browser" || true)
  [ "$got" = "$own" ] || fail "the browser runs with ${got:-no $name}, the person's is ${own:-none}"
done
grep -qx "QT_QUICK_CONTROLS_STYLE=Basic" <<<"$browser" ||
  fail "the browser runs without the desktop's controls style: $(grep '^QT_QUICK_CONTROLS_STYLE' <<<"$browser")"
[ "$(cat "$dir/browser.back")" = 0 ] ||
  fail "xdg-open kolv:// in the browser failed: $(cat "$dir/browser.back.log")"

# The person quits kolv from its tray menu: it ends by itself, without
# leaving a child to the application's end; the demo puts things back and ends.
item=$(sed -n 's/^registered \([^ ]*\) \(.*\)$/\1 \2/p' "$dir/panel.log" | head -n 1)
[ -n "$item" ] || fail "kolv has no tray icon: $(cat "$dir/panel.log")"
read -r name path <<<"$item"
menu=$(gdbus call --session --dest "$name" --object-path "$path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu | sed -n "s/.*'\(\/[^']*\)'.*/\1/p")
[ -n "$menu" ] || fail "the tray icon has no menu"
quit=$(gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 ' -1' '@as []' |
  grep -o "([0-9]*, {[^}]*'label': <'Выйти'>" | sed 's/^(\([0-9]*\),.*/\1/' | head -n 1)
[ -n "$quit" ] || fail "the tray menu has no «Выйти»: $name $path $menu $(gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.GetLayout 0 ' -1' '@as []' 2>&1)"
gdbus call --session --dest "$name" --object-path "$menu" --method com.canonical.dbusmenu.Event \
  "$quit" clicked '<0>' 0 >/dev/null || fail "the tray menu did not take the click"
within 60 sh -c "! kill -0 $pid" || fail "kolv did not end after «Выйти»"
qml=$(grep -E '\.qml:[0-9]+|: QML ' "$out" | head -n 20)
[ -z "$qml" ] || fail "kolv logged QML warnings: $qml"
has "QProcess: Destroyed" && fail "kolv left a child process to its end: $(grep 'QProcess: Destroyed' "$out")"
within 120 sh -c "! kill -0 $run" || fail "the demo did not end after kolv"
wait "$run"
code=$?
run=""
[ "$code" = 0 ] || fail "scripts/run ended with $code"
has "tunnel is off" || fail "the demo did not put the tunnel back"
has "^done" || fail "scripts/run did not finish"
[ ! -e "$HOME/.local/share/applications/kolv-demo.desktop" ] || fail "kolv:// stayed registered"
echo "demo_display_test: a visible kolv window with the desktop's own settings; the code shown; the browser in the person's own environment found its way back; all put back"
