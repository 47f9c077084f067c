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
#
# Further arguments name more Debian packages the task needs (clang for the
# fuzzing), looked for with the others before anything changes.
#
# It looks before it changes anything: a CPython 3.10 (the only version the
# module is built for), the Debian packages that are missing, and whether this
# user may install them (root, or through sudo). What it cannot provide itself
# stops it at once, with one message naming all of it and how to provide it;
# half a set-up (a .venv of another version, build tools installed for a build
# that then refuses the interpreter) would only fail later and slower.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ROOT

case "${1:-dev}" in
  build)
    requirements="$ROOT/requirements-build.txt"
    extra_debian_packages=()
    wants_cargo=0
    ;;
  dev)
    requirements="$ROOT/requirements-dev.txt"
    extra_debian_packages=(libgtest-dev libgmock-dev clang-format-19)
    # Only tests run cargo (the Rust evaluators'); they skip without it.
    wants_cargo=1
    ;;
  *)
    echo "setup-env.sh: unknown set '$1' (build or dev)" >&2
    return 2
    ;;
esac
extra_debian_packages+=("${@:2}")

# Root installs Debian packages itself; an ordinary user only through sudo, and
# only where the machine has it.
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
  may_install=1
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
  may_install=1
else
  as_root=()
  may_install=0
fi

# Those of the given Debian packages that are not installed, one a line.
missing_debian_packages() {
  local pkg
  for pkg in "$@"; do
    # A package of several architectures reports one status for each.
    case "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" in
      *"install ok installed"*) ;;
      *) echo "$pkg" ;;
    esac
  done
}

# The line that installs the packages, for whoever has to run it as root.
apt_line() {
  echo "apt-get update && apt-get install $*"
}

# Installs those of the given Debian packages that the machine lacks; called
# only where this user may install them (checked below, before anything changes).
install_debian_packages() {
  local missing=()
  mapfile -t missing < <(missing_debian_packages "$@")
  ((${#missing[@]})) || return 0
  echo "installing Debian packages: ${missing[*]}"
  # sudo starts apt-get with an environment of its own: the setting goes through env.
  if ! { "${as_root[@]}" apt-get update -qq &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; }; then
    {
      echo "setup-env.sh: installing the Debian packages ${missing[*]} failed (above); as root, run:"
      echo "    $(apt_line "${missing[*]}")"
    } >&2
    return 1
  fi
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup-env.sh: this set-up installs Debian's packages, and this system has no dpkg-query;" \
    "see the README's Dependencies for what to provide" >&2
  return 1
fi

debian_packages=(
  g++ pkg-config
  libsqlite3-dev libcurl4-openssl-dev zlib1g-dev libasio-dev libre2-dev libutf8proc-dev libidn2-dev
  "${extra_debian_packages[@]}"
)

# CPython 3.10 is the target, and nothing else will do (pyproject.toml's
# requires-python): pyenv's 3.10 where the machine has it, else a python3.10 on
# PATH, else a python3 on PATH that is 3.10. Each is asked what it is: a name
# says little (a pyenv shim with no version chosen fails, a python3 may be any).
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
is_cpython_310() {
  timeout 30 "$1" -c 'import sys; sys.exit(not (sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 10)))' \
    >/dev/null 2>&1
}
# What a python that is not CPython 3.10 is: its implementation and version,
# or, where it does not start, the first lines of what it said, since the
# loader's "error while loading shared libraries: libpython3.10.so.1.0" names
# what to fix. The path it prefixes is the candidate's own, already shown.
describe_python() {
  local said status=0
  said="$(timeout 30 "$1" -c 'import sys; print(sys.implementation.name, "%d.%d.%d" % sys.version_info[:3])' 2>&1)" ||
    status=$?
  if ((status == 0)); then
    printf '%s\n' "$said" | tail -n 1
  elif ((status == 124)); then
    echo "does not run: no answer within 30 s"
  else
    said="$(printf '%s\n' "$said" | sed -e '/^[[:space:]]*$/d' -e "s|^$1: ||" | head -n 2 | tr '\n' ' ' | sed 's/ *$//')"
    echo "does not run: ${said:-it exited with status $status and said nothing}"
  fi
}
python_candidates=()
for p in "$pyenv_root"/versions/3.10*/bin/python3.10; do
  [ -x "$p" ] && python_candidates+=("$p")
done
mapfile -t -O "${#python_candidates[@]}" python_candidates < <(type -ap python3.10 python3 || true)
base_python=""
python_seen=()
declare -A python_asked=()
for p in "${python_candidates[@]}"; do
  # /bin and /usr/bin are one directory on a merged system: one question each.
  [ -z "${python_asked[$(readlink -f "$p")]:-}" ] || continue
  python_asked[$(readlink -f "$p")]=1
  if is_cpython_310 "$p"; then
    base_python="$p"
    break
  fi
  python_seen+=("$p ($(describe_python "$p"))")
done

# Where a CPython 3.10 comes from, for the message that stops the set-up. pyenv
# builds it from source, so it needs a compiler and the libraries of the
# standard modules; its 3.10 is found where it lands, so the shell needs no
# change for it.
python_sources=(
  "Provide one of:"
  "  - pyenv's 3.10. Get pyenv with its installer, curl -fsSL https://pyenv.run | bash"
  "    (https://github.com/pyenv/pyenv). To build Python it needs, on Debian or Ubuntu, as root:"
  "        apt-get install build-essential curl git libssl-dev zlib1g-dev libbz2-dev libreadline-dev"
  "          libsqlite3-dev libncursesw5-dev libffi-dev liblzma-dev xz-utils"
  "    then: $pyenv_root/bin/pyenv install 3.10"
  "  - a python3.10 on PATH with its headers and venv module. Ubuntu 22.04 packages it:"
  "        apt-get update && apt-get install python3.10 python3.10-dev python3.10-venv"
  "    other Ubuntu releases through the deadsnakes PPA (add-apt-repository ppa:deadsnakes/ppa,"
  "    then the same line); Debian 12 (3.11) and Debian 11 (3.9) package none."
)

# A Debian interpreter builds the module only with its headers (-dev) and
# makes the environment only with its venv module (-venv), which Debian ships
# apart from the interpreter. Where none is found, Debian's own python3.10 is
# taken if the package lists offer one (Debian 11 and 12 do not).
python_problem=()
if [ -z "$base_python" ]; then
  candidate="$(apt-cache policy python3.10 2>/dev/null | sed -n 's/^ *Candidate: //p' | head -n 1)"
  if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
    debian_packages+=(python3.10 python3.10-dev python3.10-venv)
  else
    python_problem=("CPython 3.10, the one version the module is built for: none was found."
      "Looked for $pyenv_root/versions/3.10*/bin/python3.10, then python3.10 and python3 on PATH.")
    if ((${#python_seen[@]})); then
      python_problem+=("Found instead:")
      for p in "${python_seen[@]}"; do python_problem+=("  $p"); done
    fi
    python_problem+=("${python_sources[@]}")
  fi
elif [[ "$base_python" != "$pyenv_root"/* ]] && dpkg-query -S "$(readlink -f "$base_python")" >/dev/null 2>&1; then
  if [ "$(readlink -f "$base_python")" = "$(readlink -f "$(command -v python3 || echo none)")" ]; then
    debian_packages+=(python3-dev python3-venv)
  else
    debian_packages+=(python3.10-dev python3.10-venv)
  fi
else
  # One of pyenv's or built by hand: its headers and venv module come with it,
  # or not at all.
  lacks="$(timeout 30 "$base_python" -c '
import importlib.util, os, sysconfig
lacks = []
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    lacks.append("its headers (Python.h in %s)" % sysconfig.get_paths()["include"])
if not (importlib.util.find_spec("venv") and importlib.util.find_spec("ensurepip")):
    lacks.append("its venv and ensurepip modules")
print(" and ".join(lacks))' 2>/dev/null || echo "an answer: it failed to run")"
  if [ -n "$lacks" ]; then
    python_problem=("A whole CPython 3.10: $base_python lacks $lacks."
      "Install it again with them, or provide another." "${python_sources[@]}")
  fi
fi
missing=()
mapfile -t missing < <(missing_debian_packages "${debian_packages[@]}")

# Everything that stops the set-up, in one message, before anything changes.
if ((${#python_problem[@]})) || { ((${#missing[@]})) && ((!may_install)); }; then
  {
    echo "setup-env.sh: this machine lacks what the set-up needs and cannot itself provide, so it stops;"
    echo "nothing was changed."
    if ((${#python_problem[@]})); then
      echo "  - ${python_problem[0]}"
      printf '    %s\n' "${python_problem[@]:1}"
    fi
    if ((${#missing[@]})) && ((!may_install)); then
      echo "  - Debian packages: ${missing[*]}."
      echo "    This user is not root and the machine has no sudo, so it cannot install them; as root, run:"
      echo "        $(apt_line "${missing[*]}")"
    fi
    echo "Then run this command again."
  } >&2
  return 1
fi

install_debian_packages "${debian_packages[@]}"
# cargo is never a reason to stop: root installs Debian's where none is on
# PATH, and where that fails, or for anyone else, the tests that need it skip.
if [ "$wants_cargo" = 1 ] && ! command -v cargo >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    install_debian_packages cargo || true
  fi
  # scripts/test sources this again through scripts/fuzz: once is enough.
  if ! command -v cargo >/dev/null 2>&1 && [ -z "${SORV_CARGO_NOTED:-}" ]; then
    if [ "$(id -u)" -eq 0 ]; then
      echo "setup-env.sh: cargo is not on PATH, and Debian's cargo package could not be installed;" \
        "the tests that need cargo will skip and say so"
    else
      echo "setup-env.sh: cargo is not on PATH and only root installs it here (apt-get install cargo);" \
        "the tests that need cargo will skip and say so"
    fi
    export SORV_CARGO_NOTED=1
  fi
fi
if [ -z "$base_python" ]; then
  base_python="$(command -v python3.10 || true)"
  if [ -z "$base_python" ]; then
    echo "setup-env.sh: Debian's python3.10 was installed, but no python3.10 is on PATH" >&2
    return 1
  elif ! is_cpython_310 "$base_python"; then
    echo "setup-env.sh: Debian's python3.10 was installed, but $base_python is not CPython 3.10" \
      "($(describe_python "$base_python"))" >&2
    return 1
  fi
fi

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
