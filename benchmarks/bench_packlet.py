"""packlet's calls. The version query runs a real child: a shell script that
answers as `pip index versions` does, in place of the interpreter."""

import os
import stat
import tempfile
from types import SimpleNamespace

from _cases import DEPENDENCY, OWN, call

PKG = "kraxo-enterprise"
CATALOGUE = {(f"{PKG}-{i}" if i % 3 == 0 else f"bundle-{i}"): ("base" if i % 3 == 0 else "bundle")
             for i in range(1000)}


def deps_case(n):
    """Before/after sets of n names, a request of one requirement, n/10 related names."""
    before = {f"dep-{i}" for i in range(n)}
    added = [f"{PKG}-{i}" for i in range(max(1, n // 10))]
    return before, before | set(added), {f"{added[0]}>=1.0"}, set(added) | {PKG}


def fake_pip(m, env):
    folder = tempfile.mkdtemp(prefix="kraxo-bench-")
    if os.name == "nt":  # Windows starts no "#!" script: a batch file answers the same
        script = os.path.join(folder, "python.cmd")
        text = "@echo kraxo-enterprise (2.1.0)\r\n@echo Available versions: 2.1.0, 2.0.0, 1.9.1\r\n"
    else:
        script = os.path.join(folder, "python")
        text = "#!/bin/sh\necho 'kraxo-enterprise (2.1.0)'\necho 'Available versions: 2.1.0, 2.0.0, 1.9.1'\n"
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, stat.S_IRWXU)
    env.patch(m, "sys", SimpleNamespace(executable=script))

    def remove():
        os.remove(script)
        os.rmdir(folder)

    env.on_undo(remove)


CASES = [
    call("packlet", "list_current_installed_packages", group=DEPENDENCY),
    call("packlet", "list_current_installed_packages_with_their_version", group=DEPENDENCY),
    call("packlet", "clean_path", "  Downloads/Some_Archive-1.0.ZIP \n", group=OWN),
    call("packlet", "get_package_name", "   ", group=OWN),
    call("packlet", "get_package_name", " dist/Kraxo_Enterprise-1.2.0-py3-none-any.whl", group=DEPENDENCY,
         label="wheel"),
    call("packlet", "get_package_name", "Downloads/kraxo-enterprise-1.2.0.tar.gz", group=DEPENDENCY, label="sdist"),
    call("packlet", "get_package_name", "  Downloads/Some_Archive-1.0.ZIP \n", group=DEPENDENCY,
         label="other archive"),
    call("packlet", "get_latest_package_version", PKG, "https://user:key@index.example.com/simple/",
         group=DEPENDENCY, setup=fake_pip, label="child answering as pip"),
    call("packlet", "split_base_and_bundles", CATALOGUE, group=DEPENDENCY, label="1000, by product type"),
    call("packlet", "split_base_and_bundles", CATALOGUE, False, group=OWN, label="1000, by name"),
    call("packlet", "is_version_bigger", None, "1.0", group=OWN),
    call("packlet", "is_version_bigger", "1.10", "1.9", group=DEPENDENCY),
    call("packlet", "is_version_equal", "1.0", "1.0.0", group=DEPENDENCY),
    call("packlet", "is_version_equal", "bad", "1.0", group=DEPENDENCY),
    call("packlet", "convert_to_set", [PKG, "numpy", "pandas"], group=OWN),
    call("packlet", "convert_to_set", "numpy", group=OWN),
    call("packlet", "convert_to_set", dict.fromkeys([PKG, "numpy", "pandas"]), group=OWN, label="dict of 3"),
    call("packlet", "convert_to_set", {PKG, "numpy", "pandas"}, group=OWN, label="set of 3"),
    call("packlet", "get_requirement_name", 'kraxo_enterprise[geo]>=1.0; python_version >= "3.9"',
         group=DEPENDENCY, label="requirement with extras and marker"),
    call("packlet", "get_requirement_name", None, group=OWN),
    call("packlet", "is_none_or_empty_iterate", None, group=OWN),
    call("packlet", "is_none_or_empty_iterate", [], group=OWN),
    call("packlet", "is_none_or_empty_iterate", 0, group=OWN),
    call("packlet", "determine_additional_kraxo_enterprise_deps", *deps_case(10), group=DEPENDENCY,
         label="10 names"),
    call("packlet", "determine_additional_kraxo_enterprise_deps", *deps_case(1000), group=DEPENDENCY,
         label="1000 names"),
    call("packlet", "determine_additional_kraxo_enterprise_deps", {"a"}, {"a", PKG}, None, group=OWN,
         label="nothing requested"),
    call("packlet", "check_is_kraxo_enterprise_included", [f"dep-{i}" for i in range(20)], group=OWN,
         label="20 names, no match"),
]
