# Sourced by the project's scripts: makes sure the Debian packages that a
# script needs are installed. As root it installs what is missing with
# apt-get (without starting any service they bring); otherwise it names what
# to install and stops.
#   need_packages PACKAGE...   (a name ending in :i386 needs that architecture)

need_packages() {
  missing=""
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing="$missing $pkg"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "Missing Debian packages:$missing" >&2
    case "$missing" in *:i386*) echo "First: sudo dpkg --add-architecture i386 && sudo apt-get update" >&2 ;; esac
    echo "Install them with: sudo apt-get install$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  case "$missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  # nginx and lighttpd must not start as system services on port 80.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && own_policy=yes
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
  status=$?
  [ -n "$own_policy" ] && rm -f "$policy"
  return $status
}

# Node.js and npm for the browser tests: Debian's, unless a node is there.
need_node() {
  command -v node >/dev/null 2>&1 || need_packages nodejs
  command -v npm >/dev/null 2>&1 || need_packages npm
}

# The browser tests' npm packages (playwright-core), as the lock file names them.
need_npm_packages() {
  lock=tests/e2e/package-lock.json
  stamp=tests/e2e/node_modules/.installed-lock
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error) && cp "$lock" "$stamp"
  fi
}

BUILD_PACKAGES="cmake make g++ python3 googletest libssl-dev openssl libbenchmark-dev"
WINDOWS_PACKAGES="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386"
STACK_PACKAGES="nginx lighttpd"
BROWSER_PACKAGES="chromium"
