# Sourced by the project's scripts: finds Python 3.13 (or newer), makes the
# virtual environment .venv, and builds and installs the package into it with
# its test dependencies. PYTHON=/path/to/python overrides the search.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KRAXO_VENV:-$root/.venv}

usable() {
    "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1
}

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        usable "$PYTHON" || { echo "PYTHON=$PYTHON is not Python 3.13 or newer" >&2; return 1; }
        echo "$PYTHON"
        return
    fi
    local c
    # The exact version first, wherever it lives (a pyenv version need not be
    # the selected one), then any newer interpreter.
    for c in python3.13 \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 \
        /usr/local/bin/python3.13 /usr/bin/python3.13 /opt/python*/bin/python3.13 \
        python3 python3.14 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[4-9]*/bin/python3; do
        if command -v "$c" >/dev/null 2>&1 && usable "$c"; then
            command -v "$c"
            return
        fi
    done
    echo "Python 3.13 was not found; install it or set PYTHON=/path/to/python3.13" >&2
    return 1
}

if [ ! -x "$venv/bin/python" ] || ! usable "$venv/bin/python"; then
    python=$(find_python)
    echo "Using $python ($("$python" -c 'import sys; print(sys.version.split()[0])'))"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
py=$venv/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$py" -m pip install -q "meson-python>=0.16" "meson>=1.3" ninja
# Incremental builds: meson keeps its build folder between runs.
# KRAXO_BUILD_DIR and KRAXO_SETUP_ARGS (extra meson setup arguments, split on
# spaces) serve a second build beside the usual one, e.g. a sanitizer build.
setup_args=()
for arg in ${KRAXO_SETUP_ARGS:-}; do setup_args+=("-Csetup-args=$arg"); done
"$py" -m pip install -q --no-build-isolation -Cbuild-dir="${KRAXO_BUILD_DIR:-$root/build/venv}" \
    ${setup_args[@]+"${setup_args[@]}"} "$root[test]"
