# Sourced by the project's scripts: finds Python 3.13 (or newer), makes the
# virtual environment .venv, and builds and installs the package into it with
# its test dependencies. PYTHON=/path/to/python overrides the search.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KRAXO_VENV:-$root/.venv}

source "$root/scripts/find-python.sh"

# PYTHON names the interpreter: a virtual environment made from another one is
# made anew.
base_prefix() { "$1" -c 'import sys; print(sys.base_prefix)'; }
if [ -n "${PYTHON:-}" ] && [ -x "$venv/bin/python" ] && [ "$(base_prefix "$venv/bin/python")" != "$(base_prefix "$PYTHON")" ]; then
    echo "$venv was made from another Python than PYTHON=$PYTHON: making it anew"
    rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ] || ! usable "$venv/bin/python"; then
    python=$(find_python)
    echo "Using $python ($("$python" -c 'import sys; print(sys.version.split()[0])'))"
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
py=$venv/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK=1
"$py" -m pip install -q "meson-python>=0.18" "meson>=1.3" ninja
# Incremental builds: meson keeps its build folder between runs.
# KRAXO_BUILD_DIR and KRAXO_SETUP_ARGS (extra meson setup arguments, split on
# spaces) serve a second build beside the usual one, e.g. a sanitizer build.
# An existing build folder keeps the options it was first configured with, so
# the default build kind (the full C API) is stated here; KRAXO_SETUP_ARGS
# comes later and wins, e.g. -Dpython.allow_limited_api=true. These builds
# also make kxprobe, the binding core's test module (meson.options), which
# the release wheels leave out.
setup_args=(-Csetup-args=-Dpython.allow_limited_api=false -Csetup-args=-Dcore_probe=true)
for arg in ${KRAXO_SETUP_ARGS:-}; do setup_args+=("-Csetup-args=$arg"); done
"$py" -m pip install -q --no-build-isolation -Cbuild-dir="${KRAXO_BUILD_DIR:-$root/build/venv}" \
    ${setup_args[@]+"${setup_args[@]}"} "$root[test]"
