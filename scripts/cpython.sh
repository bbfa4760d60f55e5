# Sourced by scripts/wheels-cpython and scripts/bench: the CPython versions
# beyond the build machine's own 3.13, taken from a Debian root that carries
# them (scripts/debian-root), and two ways to use them:
#
# - cpython_builder VERSION DIR: a virtual environment on this machine whose
#   python is the root's interpreter, started through the root's own dynamic
#   loader and libraries. The build runs here, with this machine's compiler
#   and C library, against that version's headers: the extensions keep the
#   symbol versions of the other wheels (and their manylinux tag), which a
#   build inside the root, against its newer glibc and libstdc++, would not.
# - cpython_run [--bind HOST:PATH]... CMD...: runs CMD inside the root, where
#   the wheels are installed and tested as a user of that Debian would.
#
# KRAXO_CPYTHONS (default "3.14 3.15") names the versions; KRAXO_CPYTHON_ROOT
# the root's folder (default build/roots/sid-amd64, kept between runs).

cpython_versions=(${KRAXO_CPYTHONS:-3.14 3.15})
cpython_root_dir=${KRAXO_CPYTHON_ROOT:-$root/build/roots/sid-amd64}
cpython_triplet=x86_64-linux-gnu

# Makes the root, or finds it complete, with the interpreters, their headers
# and venv, nm for the test of exported symbols, and the cross compiler for
# the Windows wheels (scripts/wheels-windows), which only sid carries for the
# UCRT: one root serves both, so neither makes it anew for the other.
cpython_root_packages=(binutils g++-mingw-w64-ucrt64)
cpython_root() {
    local packages=("${cpython_root_packages[@]}") v
    for v in "${cpython_versions[@]}"; do packages+=("python$v" "python$v-dev" "python$v-venv"); done
    "$root/scripts/debian-root" "$cpython_root_dir" sid amd64 "${packages[@]}"
}

# cpython_run [--bind HOST:PATH]... CMD...
cpython_run() {
    local binds=()
    while [ "$1" = --bind ]; do binds+=(--bind "$2"); shift 2; done
    "$root/scripts/debian-root" --run ${binds[@]+"${binds[@]}"} "$cpython_root_dir" "$@"
}

# cpython_builder VERSION DIR PACKAGE...: DIR/bin/python is the root's
# pythonVERSION run here, with PACKAGEs installed by the root's own pip (the
# wheel its ensurepip uses: one that knows that version). DIR/include holds
# the interpreter's pyconfig.h where its Python.h looks for it
# (<x86_64-linux-gnu/pythonX.Y/pyconfig.h>, a Debian layout): add
# -isystem DIR/include to the compiler's flags.
cpython_builder() {
    local version=$1 dir=$2 r=$cpython_root_dir
    shift 2
    local interpreter=$r/usr/bin/python$version
    [ -x "$interpreter" ] || { echo "no python$version in $r" >&2; return 1; }
    # The headers must come from the root: the interpreter names its own
    # include folder as /usr/include/pythonX.Y as well, which on this
    # machine would be another build's.
    if [ -e "/usr/include/python$version" ]; then
        echo "/usr/include/python$version exists on this machine; remove it or build elsewhere" >&2
        return 1
    fi
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/include/$cpython_triplet"
    ln -s "$r/usr/include/$cpython_triplet/python$version" "$dir/include/$cpython_triplet/python$version"
    # A virtual environment whose home is the root's bin folder: the
    # interpreter finds its standard library in the root from pyvenv.cfg,
    # and sys.executable is DIR/bin/python, so the processes it starts run
    # the same way.
    printf 'home = %s\ninclude-system-site-packages = false\nversion = %s\n' "$r/usr/bin" "$version" >"$dir/pyvenv.cfg"
    cat >"$dir/bin/python" <<EOF
#!/bin/sh
exec "$r/lib64/ld-linux-x86-64.so.2" --library-path "$r/usr/lib/$cpython_triplet" --argv0 "\$0" "$interpreter" "\$@"
EOF
    chmod +x "$dir/bin/python"
    ln -s python "$dir/bin/python$version"
    "$dir/bin/python" -c 'import sys; assert sys.prefix != sys.base_prefix, sys.prefix' >/dev/null
    local pip=("$r"/usr/share/python-wheels/pip-*.whl)
    [ -f "${pip[0]}" ] || { echo "no pip wheel in $r/usr/share/python-wheels" >&2; return 1; }
    [ $# = 0 ] || "$dir/bin/python" "${pip[0]}/pip" install -q --disable-pip-version-check "$@"
}
