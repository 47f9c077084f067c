# Sourced by scripts/quickstart and scripts/test: brings the machine to what the
# build needs (Debian -dev packages, a virtual environment with the PyPI tools)
# and exports SORV_PY, the environment's interpreter. Safe to run again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ROOT

debian_packages=(
  g++ pkg-config
  libsqlite3-dev libcurl4-openssl-dev libasio-dev libre2-dev libutf8proc-dev libidn2-dev
  libgtest-dev libgmock-dev
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# CPython 3.10 is the target; pyenv's 3.10 where the machine has it.
pick_python() {
  local p
  for p in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  command -v python3.10 || command -v python3
}

VENV="$ROOT/.venv"
base_python="$(pick_python)"
want="$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ ! -x "$VENV/bin/python" ] || [ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$want" ]; then
  rm -rf "$VENV"
  "$base_python" -m venv "$VENV"
fi
SORV_PY="$VENV/bin/python"
export SORV_PY
stamp="$VENV/.requirements-$(sha1sum "$ROOT/requirements-dev.txt" | cut -c1-12)"
if [ ! -e "$stamp" ]; then
  "$SORV_PY" -m pip install -q --disable-pip-version-check --upgrade pip
  "$SORV_PY" -m pip install -q --disable-pip-version-check -r "$ROOT/requirements-dev.txt"
  touch "$stamp"
fi
export PATH="$VENV/bin:$PATH"
