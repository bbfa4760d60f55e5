"""storelet's calls on real files in a temporary folder (a record of 50
names), the per-user folder pointed there."""

import shutil
import tempfile
from pathlib import Path

from _cases import DEPENDENCY, call

NAMES = [f"kraxo-package-{i}" for i in range(50)]


def folders(m, env):
    root = Path(tempfile.mkdtemp(prefix="kraxo-bench-"))
    user, fallback = root / "user", root / "fallback"
    user.mkdir()
    fallback.mkdir()
    (user / "installed_packages.txt").write_text("".join(f"{name}\n" for name in NAMES))
    env.patch(m, "user_data_dir", lambda name, author: str(user))
    env.patch(m, "CONFIG_PATH", fallback)
    env.on_undo(lambda: shutil.rmtree(root))


class NoLock:
    """Locks nothing: put in place of filelock.FileLock, it shows what the lock costs."""

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


def folders_without_lock(m, env):
    import filelock

    folders(m, env)
    env.patch(filelock, "FileLock", NoLock)


CASES = [
    call("storelet", "store_package_name", "kraxo-enterprise", group=DEPENDENCY, setup=folders),
    call("storelet", "read_stored_packages", group=DEPENDENCY, setup=folders, label="50 names"),
    call("storelet", "remove_package_name", "absent", group=DEPENDENCY, setup=folders,
         label="absent name: read and rewrite 50"),
    # the same changes with the lock stood in by one that locks nothing
    call("storelet", "store_package_name", "kraxo-enterprise", group=DEPENDENCY, setup=folders_without_lock,
         label="'kraxo-enterprise', no lock"),
    call("storelet", "remove_package_name", "absent", group=DEPENDENCY, setup=folders_without_lock,
         label="absent name, no lock"),
]
