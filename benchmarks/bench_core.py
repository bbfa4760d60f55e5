"""Per-call cost of the binding core and of the version query, the version
comparisons and the HTTP error mapping, each beside a Python twin that does
the same steps in Python.

Run: .venv/bin/python benchmarks/bench_core.py
"""

import json
import os
import sys
import types
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).parent))

from _timing import header, row  # noqa: E402

from packaging.version import InvalidVersion, Version  # noqa: E402

from kraxo_installer.utils import errlet, packlet  # noqa: E402


# --- Python twins -----------------------------------------------------------

def is_version_bigger(installed_version, requested_version):
    if not isinstance(installed_version, str) or not isinstance(requested_version, str):
        return False
    try:
        return Version(installed_version) > Version(requested_version)
    except InvalidVersion:
        return False


def is_version_equal(installed_version, requested_version):
    if not isinstance(installed_version, str) or not isinstance(requested_version, str):
        return False
    try:
        return Version(installed_version) == Version(requested_version)
    except InvalidVersion:
        return False


class NotFoundError(ValueError):
    pass


FORBIDDEN = (PermissionError, "Forbidden: You don\u2019t have permission to access this resource.")
NOT_ALLOWED = (RuntimeError, "Method Not Allowed: Check the HTTP method.")


def handle_http_error_response(response):
    status = response.status_code
    try:
        error_detail = response.json()
    except ValueError:
        error_detail = response.text
    error_map = {
        400: (ValueError, f"Bad Request: {error_detail}"),
        401: (PermissionError, f"Unauthorized: The supplied credentials were rejected: {error_detail}."),
        403: FORBIDDEN,
        404: (NotFoundError, "Not Found: The requested endpoint does not exist."),
        405: NOT_ALLOWED,
        422: (ValueError, f"Validation Error: {error_detail}"),
    }
    if status >= 500:
        exception, message = RuntimeError, f"Server Error ({status}): {error_detail}"
    else:
        exception, message = error_map.get(status, (Exception, f"Unexpected Error ({status}): {error_detail}"))
    raise exception(message)


PIP_OUTPUT = types.SimpleNamespace(
    returncode=0, stdout="kraxo-enterprise (2.1.0)\nAvailable versions: 2.1.0, 2.0.0, 1.9.1\n"
)
fake_subprocess = types.SimpleNamespace(run=lambda cmd, capture_output, text, env=None: PIP_OUTPUT)


def carries_credentials(index_url):
    if not isinstance(index_url, str):
        return False
    try:
        parts = urlsplit(index_url)
    except ValueError:
        return True
    return parts.username is not None or parts.password is not None


def get_latest_package_version(package_name, index_url=None):
    cmd = [sys.executable, "-m", "pip", "index", "versions", package_name]
    env = None
    if index_url:
        if carries_credentials(index_url):
            env = dict(os.environ, PIP_INDEX_URL=index_url)
        else:
            cmd.extend(["--index-url", index_url])
    if env is None:
        result = fake_subprocess.run(cmd, capture_output=True, text=True)
    else:
        result = fake_subprocess.run(cmd, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        return None
    for line in result.stdout.splitlines():
        if line.startswith("Available versions: "):
            return line.replace("Available versions: ", "").split(",")[0]
    return None


class Response:
    def __init__(self, status_code, body):
        self.status_code = status_code
        self.text = body

    def json(self):
        return json.loads(self.text)


def raising(f, arg):
    def call():
        try:
            f(arg)
        except Exception:
            pass

    return call


def main():
    header("binding core and version comparison")
    row("is_version_bigger(None, '1.0')  [core overhead]",
        lambda: packlet.is_version_bigger(None, "1.0"), lambda: is_version_bigger(None, "1.0"))
    row("is_version_bigger(installed_version=None, requested_version='1')",
        lambda: packlet.is_version_bigger(installed_version=None, requested_version="1"),
        lambda: is_version_bigger(installed_version=None, requested_version="1"))
    row("is_version_bigger('1.10', '1.9')",
        lambda: packlet.is_version_bigger("1.10", "1.9"), lambda: is_version_bigger("1.10", "1.9"))
    row("is_version_equal('1.0', '1.0.0')",
        lambda: packlet.is_version_equal("1.0", "1.0.0"), lambda: is_version_equal("1.0", "1.0.0"))
    row("is_version_equal('bad', '1.0')  [InvalidVersion caught]",
        lambda: packlet.is_version_equal("bad", "1.0"), lambda: is_version_equal("bad", "1.0"))

    header("version query (pip replaced by a canned result)")
    packlet.subprocess = fake_subprocess
    try:
        row("get_latest_package_version('kraxo-enterprise', url)",
            lambda: packlet.get_latest_package_version("kraxo-enterprise", "https://x/simple"),
            lambda: get_latest_package_version("kraxo-enterprise", "https://x/simple"))
        row("get_latest_package_version('kraxo-enterprise', url with key)",
            lambda: packlet.get_latest_package_version("kraxo-enterprise", "https://user:key@x/simple"),
            lambda: get_latest_package_version("kraxo-enterprise", "https://user:key@x/simple"))
    finally:
        import subprocess

        packlet.subprocess = subprocess

    header("HTTP error mapping")
    for status, body in [(404, '{"detail": "x"}'), (400, "not json"), (503, '"down"')]:
        response = Response(status, body)
        row(f"handle_http_error_response(<{status} {body!r}>)",
            raising(errlet.handle_http_error_response, response), raising(handle_http_error_response, response))


if __name__ == "__main__":
    main()
