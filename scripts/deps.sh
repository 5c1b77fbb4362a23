# Sourced by the project's scripts: makes sure the Debian packages that a
# script needs are installed. As root it installs what is missing with
# apt-get (without starting any service they bring, nor enabling one at
# boot); otherwise it names everything to install and stops.
#   need_packages PACKAGE...   (a name ending in :i386 needs that architecture)
# PACKAGES_NOTE, where set, is one more line of the message that names them.

# The packages of PACKAGE... that are not installed, each once (each
# after a space).
missing_packages() {
  found=""
  for pkg in "$@"; do
    case " $found " in *" $pkg "*) continue ;; esac
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "installed" ] || found="$found $pkg"
  done
  echo "$found"
}

# The step that comes before installing PACKAGE..., where one of them is
# of the i386 architecture and dpkg does not have it yet.
architecture_step() {
  case "$*" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 ||
               echo "First: sudo dpkg --add-architecture i386 && sudo apt-get update (as root, without sudo)" ;;
  esac
}

need_packages() {
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  services=""
  for svc in nginx lighttpd apache2; do
    case " $missing " in *" $svc "*) services="$services $svc" ;; esac
  done
  if [ "$(id -u)" != 0 ]; then
    {
      echo "Missing Debian packages:$missing"
      architecture_step $missing
      echo "Install them with: sudo apt-get install$missing (as root, without sudo)"
      if [ -n "$services" ]; then
        names=$(echo $services | awk '{ s = $1; for (i = 2; i <= NF; i++) s = s (i < NF ? ", " : " and ") $i; print s }')
        echo "Note: that also starts $names as system services on port 80, now and at every boot."
        echo "To keep them stopped, run before the install (where there is no /usr/sbin/policy-rc.d yet;"
        echo "as root, without sudo):"
        printf '%s\n' "  printf '#!/bin/sh\\nexit 101\\n' | sudo tee /usr/sbin/policy-rc.d >/dev/null && sudo chmod +x /usr/sbin/policy-rc.d"
        echo "and after the install: sudo rm /usr/sbin/policy-rc.d (as root, without sudo)"
        echo "and where systemd runs: sudo systemctl disable$services (as root, without sudo)"
        echo "(if they already run, where systemd runs: sudo systemctl disable --now$services)"
      fi
      [ -z "${PACKAGES_NOTE:-}" ] || echo "$PACKAGES_NOTE"
    } >&2
    exit 1
  fi
  echo "Installing:$missing"
  case "$missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  # nginx, lighttpd and apache2 must not start as system services on port 80.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && own_policy=yes
  fi
  status=0
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null || status=$?
  [ -n "$own_policy" ] && rm -f "$policy"
  # Nor at the next boot.
  for svc in $services; do
    if command -v systemctl >/dev/null 2>&1; then
      systemctl disable --quiet "$svc" 2>/dev/null || true
    elif command -v update-rc.d >/dev/null 2>&1; then
      update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
  done
  return $status
}

# Node.js and npm for the browser tests, as Debian packages to install where
# the commands are missing (Debian 12's Node.js is 18).
NODE_MIN=18
node_packages() {
  command -v node >/dev/null 2>&1 || echo nodejs
  command -v npm >/dev/null 2>&1 || echo npm
}

# The node found must be new enough for the lock file's playwright-core.
need_node_version() {
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [ "$major" -lt "$NODE_MIN" ]; then
    echo "The browser tests need Node.js $NODE_MIN or newer; $(command -v node) is $(node --version 2>/dev/null || echo broken)" >&2
    exit 1
  fi
}

# The browser tests' npm packages (playwright-core), as the lock file names them.
need_npm_packages() {
  lock=tests/e2e/package-lock.json
  stamp=tests/e2e/node_modules/.installed-lock
  if [ ! -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    (cd tests/e2e && npm ci --no-audit --no-fund --update-notifier=false --loglevel=error) && cp "$lock" "$stamp"
  fi
}

# valgrind: the constant-time test runs the code that handles secrets under memcheck.
BUILD_PACKAGES="cmake make g++ python3 googletest libssl-dev openssl libbenchmark-dev libsodium-dev valgrind"
# clang 14 and its libFuzzer runtime (libclang_rt.fuzzer), for the fuzz build.
FUZZ_PACKAGES="clang libclang-rt-14-dev"
# wine64 as well: the MSI test installs into a 64-bit prefix too, where a
# 32-bit package's ProgramFilesFolder is "Program Files (x86)".
WINDOWS_PACKAGES="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 wine64"
# The sign-on stack of the demo and the tests: nginx as the proxy, lighttpd
# running the CGI.
STACK_PACKAGES="nginx lighttpd"
# Apache httpd: the deployment guide's proxy and CGI server configurations are
# tested with it too (run by the test on a port of its own, never as a service).
DEPLOY_PACKAGES="apache2"
# The installers: wixl builds the MSI, msitools reads it back (msiinfo),
# dpkg-dev finds the .deb's library dependencies, lintian checks it;
# osslsigncode signs the MSI and its programs, icoutils' wrestool reads the
# programs' version resources back.
PACKAGING_PACKAGES="wixl msitools dpkg-dev lintian osslsigncode icoutils"
BROWSER_PACKAGES="chromium"
# rsyslog: the central log test runs the guide's rule in a rsyslogd of its
# own (in a namespace of the test's, never as the system's service).
LOG_PACKAGES="rsyslog"
# mawk: bench/explain_bench.py measures explain beside it over the same log.
BENCH_PACKAGES="mawk"
# The Ansible collection (deploy/ansible): Debian's ansible (ansible-core and
# the collections Debian ships) runs its playbooks over ssh in the test
# `ansible`, and ansible-lint checks them.
ANSIBLE_PACKAGES="ansible ansible-lint openssh-client"

# Everything the test command (scripts/test.sh) needs.
test_packages() {
  echo $BUILD_PACKAGES $FUZZ_PACKAGES $WINDOWS_PACKAGES $STACK_PACKAGES $DEPLOY_PACKAGES $PACKAGING_PACKAGES \
    $BROWSER_PACKAGES $LOG_PACKAGES $BENCH_PACKAGES $ANSIBLE_PACKAGES $(node_packages)
}
