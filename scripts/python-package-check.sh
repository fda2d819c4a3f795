#!/usr/bin/env bash
# Builds the nucore Python package offline and checks it in a fresh virtual
# environment of every CPython given (default: Debian's python3 and the pyenv
# 3.12 and 3.13 found): pip wheel, pip install, the README's quick start run
# from outside the repository, and the package's tests against the installed
# package. Takes a few minutes (one CMake build, reused across interpreters).
# Usage: bash scripts/python-package-check.sh [python ...]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
wheels=/usr/share/python-wheels  # python3-setuptools-whl, python3-wheel-whl

pythons=("$@")
if ((${#pythons[@]} == 0)); then
  pythons=(/usr/bin/python3)
  for v in 3.12 3.13; do
    found="$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python3 2>/dev/null | tail -1 || true)"
    [[ -n "$found" ]] && pythons+=("$found")
  done
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for py in "${pythons[@]}"; do
  version="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  echo "== CPython $version ($py)"
  venv="$work/venv-$version"
  "$py" -m venv "$venv"
  # The build backend, from Debian's wheels, without a network.
  if ! "$venv/bin/python" -c 'import setuptools, wheel' 2>/dev/null; then
    "$venv/bin/python" -m pip install -q --no-index "$wheels"/setuptools-*.whl "$wheels"/wheel-*.whl
  fi
  "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$work/wheels-$version" "$repo/python"
  ls "$work/wheels-$version"
  "$venv/bin/python" -m pip install -q --no-build-isolation "$repo/python"
  (cd "$work" && "$venv/bin/python" "$repo/examples/python/quickstart.py")
  (cd "$work" && "$venv/bin/python" -c 'import importlib.metadata as m, nucore, pathlib;
assert m.version("nucore") == nucore.__version__, m.version("nucore")
assert (pathlib.Path(nucore.__file__).parent / "py.typed").is_file()
print("nucore", nucore.__version__, "from", nucore._lib.LIBRARY_PATH)')
  (cd "$work" && "$venv/bin/python" -m unittest discover -s "$repo/tests/python_package" 2>&1 | tail -1)
done
echo "python package: all checked"
