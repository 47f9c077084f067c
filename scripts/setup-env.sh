# Sourced by the scripts: brings the machine to what a task needs (Debian
# packages, a virtual environment .venv with the PyPI tools) and exports
# SORV_PY, the environment's interpreter. Safe to run again.
#
#   source scripts/setup-env.sh build   building the module and running the
#                                       example (scripts/quickstart)
#   source scripts/setup-env.sh dev     also the tests, their independent
#                                       implementations and the benchmarks'
#                                       peers (scripts/test, scripts/bench);
#                                       the default
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ROOT

case "${1:-dev}" in
  build)
    requirements="$ROOT/requirements-build.txt"
    extra_debian_packages=()
    ;;
  dev)
    requirements="$ROOT/requirements-dev.txt"
    extra_debian_packages=(libgtest-dev libgmock-dev clang-format-19)
    ;;
  *)
    echo "setup-env.sh: unknown set '$1' (build or dev)" >&2
    return 2
    ;;
esac

# Installs those of the given Debian packages that the machine lacks; the
# scripts that need more than the build (scripts/fuzz) call it too.
install_debian_packages() {
  local pkg missing=() sudo_cmd=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  echo "installing Debian packages: ${missing[*]}"
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

debian_packages=(
  g++ pkg-config
  libsqlite3-dev libcurl4-openssl-dev zlib1g-dev libasio-dev libre2-dev libutf8proc-dev libidn2-dev
  "${extra_debian_packages[@]}"
)

# CPython 3.10 is the target: pyenv's 3.10 where the machine has it, else the
# system's python3.10 or python3.
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
pick_python() {
  local p
  for p in "$pyenv_root"/versions/3.10*/bin/python3.10; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  command -v python3.10 || command -v python3
}

# A Debian interpreter builds the module only with its headers (-dev) and
# makes the environment only with its venv module (-venv), which Debian ships
# apart from the interpreter.
base_python="$(pick_python || true)"
if [ -z "$base_python" ]; then
  debian_packages+=(python3 python3-dev python3-venv)
elif [[ "$base_python" != "$pyenv_root"/* ]] && dpkg-query -S "$(readlink -f "$base_python")" >/dev/null 2>&1; then
  if [ "$(readlink -f "$base_python")" = "$(readlink -f "$(command -v python3 || echo none)")" ]; then
    debian_packages+=(python3-dev python3-venv)
  else
    version="$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    debian_packages+=("python$version-dev" "python$version-venv")
  fi
fi

install_debian_packages "${debian_packages[@]}"
[ -n "$base_python" ] || base_python="$(pick_python)"

VENV="$ROOT/.venv"
want="$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ ! -x "$VENV/bin/python" ] || [ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$want" ]; then
  rm -rf "$VENV"
  "$base_python" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
fi
SORV_PY="$VENV/bin/python"
export SORV_PY
# One stamp per requirement set and content (requirements-dev.txt includes
# requirements-build.txt), so a changed list installs again.
stamp="$VENV/.$(basename "$requirements" .txt)-$(cat "$ROOT"/requirements-*.txt | sha1sum | cut -c1-12)"
if [ ! -e "$stamp" ]; then
  "$SORV_PY" -m pip install -q --disable-pip-version-check -r "$requirements"
  touch "$stamp"
fi
export PATH="$VENV/bin:$PATH"
