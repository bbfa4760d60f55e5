# Sourced by the project's scripts: `find_python` prints the path of a Python
# 3.13 (or newer) interpreter, PYTHON=/path/to/python first; `usable PATH`
# tells whether an interpreter is recent enough.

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
