#!/usr/bin/env bash
# Installs every Debian package that building and running Wenlow needs; with --tests also the
# desktops the tests run it in (a user's own desktop gets no extra compositors).
# Idempotent; runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-shapes qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qml6-module-qtqml-models qml6-module-qt5compat-graphicaleffects
  qml6-module-qtquick-dialogs
  # the folder dialog of Qt's own (desktops without a platform theme: openbox, plain X11) lists folders with it
  qml6-module-qt-labs-folderlistmodel
  libqt6svg6 qt6-svg-dev qt6-qpa-plugins
  # Qt's own words in the wizard's language (a folder dialog's "Open" and "Cancel")
  qt6-translations-l10n
  # libraries
  libsimdjson-dev libsqlite3-dev sqlite3 qtkeychain-qt6-dev libical-dev libpocketsphinx-dev pocketsphinx-en-us
  libxcb1-dev libxcb-shape0-dev libxcb-xkb-dev libx11-xcb-dev
  # clicks anywhere on the desktop seen without taking them (XInput 2 raw events)
  libxcb-xinput-dev
  # recording from a sound server that started after Wenlow (Qt's audio engine never reconnects)
  libpulse-dev
  # locale names in the user's language (the wizard's dictation languages)
  libicu-dev
  # the "Glass" chime: an event sound played through PulseAudio or PipeWire
  pulseaudio-utils sound-theme-freedesktop
  # QtKeychain loads libsecret when it runs
  libsecret-1-0
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xcompmgr xdotool imagemagick tmux python3 tesseract-ocr tesseract-ocr-eng
  openbox khal pocketsphinx-testdata
  # keys sent as raw key codes (XTest), and a second X11 window manager for the keyboard tests
  libxcb-xtest0-dev fluxbox
  # XWayland, and Qt's Wayland platform to choose against (the platform test)
  xwayland qt6-wayland
  # a private sound server whose microphone is a pipe, for the capture tests
  pulseaudio
  dbus dbus-bin dbus-x11 gnome-keyring libsecret-tools
  locales procps util-linux
  fonts-dejavu-core fonts-noto-core
)

# Runs a command as root: directly when we are root, else through sudo (asked only when needed).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: packages are missing; run this as root, or as a user allowed to use sudo" >&2
    exit 1
  fi
}

if [ "${1:-}" = "--tests" ]; then
  # headless Wayland sessions with XWayland: Weston for the platform choice, KWin and mutter (KDE's and
  # GNOME's) for the island end to end
  PACKAGES+=(weston kwin-wayland mutter)
  # the tiling desktops: i3 on Xvfb, and sway drawn into Xvfb (its input comes from there); wmctrl makes
  # the user's window fullscreen; xhost lets root's test programs onto the XWayland of a sway that
  # runs as nobody (sway refuses to run as root)
  PACKAGES+=(i3-wm sway wmctrl x11-xserver-utils)
  # an XEmbed tray for the tray icon clicked while the panel is open
  PACKAGES+=(trayer)
  # the compositing X11 window managers of GNOME Flashback and Xfce, under which the island's window
  # holds its shadows
  PACKAGES+=(metacity xfwm4)
  # KWin and mutter as the window managers of plain X11 sessions ("Plasma (X11)", "GNOME on Xorg")
  PACKAGES+=(kwin-x11)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js runs the real agents in the end-to-end tests; keep one that is already installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Money and token texts are tested under a Brazilian locale too.
if ! locale -a 2>/dev/null | grep -qi '^pt_BR.utf8$'; then
  as_root sed -i 's/^# *pt_BR.UTF-8 UTF-8/pt_BR.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^pt_BR.UTF-8 UTF-8' /etc/locale.gen || echo 'pt_BR.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi
