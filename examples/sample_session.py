"""A sample installer session: KRAXO Enterprise installed from a package index, end to end.

This is a small front end of its own, outside the library. It builds a few demo product
packages as wheels, serves them as a simple package index on 127.0.0.1 behind basic
authentication (a user name and a license key), and walks one installation through
kraxo_installer.utils the way the installer does: requirements report, newest version on the
index, `pip install` under the progress line, the record of installed packages, the additional
product packages and the summary; then the same version again, a version the index does not
have, and a request with a wrong key.

It leaves the machine as it found it: pip installs into a temporary folder (put on this
process's sys.path so that the installed distributions show up), pip runs isolated from the
machine's configuration and cache, and the names added to the user's record are taken out
again at the end (--keep-record leaves them, for a throwaway data folder).

    python examples/sample_session.py [--interactive] [--keep-record]

The license key is taken from the KRAXO_LICENSE_KEY environment variable, asked for with
--interactive, or else made up for the session. It may hold any character pip can send (Latin-1
text), percent-encoded in the index URL. It is never shown, nor put on the command line of a child
process.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import hashlib
import http.server
import json
import os
import secrets
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from pathlib import Path

from kraxo_installer.constants import EXPECTED_PACKAGES, ProductType
from kraxo_installer.utils import errlet, packlet, reqlet, storelet, termlet

USER = "demo"
BASE = "kraxo-enterprise"
ACTION = "install"
MISSING_VERSION = "9.9.9"

# The demo catalogue: name -> (product type, {version: requirements}).
PRODUCTS = {
    "kraxo-enterprise": (ProductType.BASE, {"1.0.0": ["kraxo-enterprise-geo>=1.0"], "2.0.0": ["kraxo-enterprise-geo>=1.1"]}),
    "kraxo-enterprise-geo": (ProductType.BASE, {"1.0.0": [], "1.1.0": []}),
    "kraxo-enterprise-ml": (ProductType.BUNDLE, {"2.0.0": ["kraxo-enterprise>=2.0"]}),
}


def heading(title: str) -> None:
    print(f"\n\033[1m== {title} ==\033[0m" if sys.stdout.isatty() else f"\n== {title} ==")


def note(text: str) -> None:
    print(f"   {text}")


def product_versions(versions: dict[str, str]) -> str:
    """The product packages of an installed-versions mapping, as 'name version, ...'."""
    found = sorted(name for name in versions if name in EXPECTED_PACKAGES)
    return ", ".join(f"{name} {versions[name]}" for name in found) or "none"


# --- The demo packages and their index -------------------------------------------------------


def build_wheel(folder: Path, name: str, version: str, requires: list[str]) -> Path:
    """A minimal pure-Python wheel: one module and its .dist-info."""
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    files = {
        f"{dist}/__init__.py": f'"""{name}, a demo product package."""\n\n__version__ = "{version}"\n',
        f"{info}/METADATA": "".join(
            [f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: KRAXO Enterprise demo package\n"]
            + [f"Requires-Dist: {requirement}\n" for requirement in requires]
        ),
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: kraxo-sample\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}\n")
    files[f"{info}/RECORD"] = "".join(record) + f"{info}/RECORD,,\n"
    wheel = folder / f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, text in files.items():
            archive.writestr(path, text)
    return wheel


def build_wheels(folder: Path) -> dict[str, list[Path]]:
    folder.mkdir()
    return {
        name: [build_wheel(folder, name, version, requires) for version, requires in releases.items()]
        for name, (_, releases) in PRODUCTS.items()
    }


class IndexServer(http.server.ThreadingHTTPServer):
    """A simple package index (PEP 503) behind basic authentication."""

    daemon_threads = True
    # handle_request() takes the connection that is waiting and never blocks:
    # serve() calls it only once one is there.
    timeout = 0

    def __init__(self, wheels: dict[str, list[Path]], user: str, key: str) -> None:
        super().__init__(("127.0.0.1", 0), IndexHandler)
        self.waker, self.wakeup = socket.socketpair()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.wheels = wheels
        self.files = {path.name: path for paths in wheels.values() for path in paths}
        # pip sends the user name and key as Latin-1 text, other clients as UTF-8: either is the key.
        credentials = f"{user}:{key}"
        self.credentials = {credentials.encode("utf-8")}
        with contextlib.suppress(UnicodeEncodeError):
            self.credentials.add(credentials.encode("latin-1"))

    def authorized(self, header: str) -> bool:
        scheme, _, value = header.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            given = base64.b64decode(value.strip(), validate=True)
        except ValueError:  # binascii.Error included
            return False
        return any(secrets.compare_digest(given, credentials) for credentials in self.credentials)

    @property
    def port(self) -> int:
        return self.server_address[1]

    def serve(self) -> None:
        """Answers requests until stop() wakes it. (serve_forever looks for a
        shutdown request only every half second, and shutdown() waits for that.)"""
        with selectors.DefaultSelector() as selector:
            selector.register(self, selectors.EVENT_READ)
            selector.register(self.wakeup, selectors.EVENT_READ)
            while not any(key.fileobj is self.wakeup for key, _ in selector.select()):
                self.handle_request()

    def start(self) -> None:
        self.thread.start()

    def stop(self) -> None:
        self.waker.send(b"\0")
        self.thread.join()
        self.server_close()
        self.waker.close()
        self.wakeup.close()


class IndexHandler(http.server.BaseHTTPRequestHandler):
    server: IndexServer

    def do_GET(self) -> None:
        if not self.server.authorized(self.headers.get("Authorization", "")):
            self.reply(401, "license key not recognised", "text/plain", {"WWW-Authenticate": 'Basic realm="KRAXO Enterprise"'})
            return
        parts = [part for part in self.path.split("?")[0].split("/") if part]
        if parts == ["simple"]:
            self.page("Projects", [(f"/simple/{name}/", name) for name in self.server.wheels])
        elif len(parts) == 2 and parts[0] == "simple" and parts[1] in self.server.wheels:
            self.page(
                f"Links for {parts[1]}",
                [(f"/files/{path.name}#sha256={hashlib.sha256(path.read_bytes()).hexdigest()}", path.name)
                 for path in self.server.wheels[parts[1]]],
            )
        elif len(parts) == 2 and parts[0] == "files" and parts[1] in self.server.files:
            self.reply(200, self.server.files[parts[1]].read_bytes(), "application/octet-stream")
        else:
            self.reply(404, "not found", "text/plain")

    def page(self, title: str, links: list[tuple[str, str]]) -> None:
        anchors = "\n".join(f'<a href="{href}">{text}</a><br>' for href, text in links)
        self.reply(200, f"<!DOCTYPE html>\n<html><head><title>{title}</title></head><body>\n{anchors}\n</body></html>\n", "text/html")

    def reply(self, status: int, body: str | bytes, content_type: str, headers: dict[str, str] | None = None) -> None:
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format: str, *args: object) -> None:
        pass  # the session's own output tells the story


class Response:
    """What the installer's HTTP layer hands to errlet: status_code, json() and text."""

    def __init__(self, status_code: int, body: bytes) -> None:
        self.status_code = status_code
        self.text = body.decode("utf-8", "replace")

    def json(self) -> object:
        return json.loads(self.text)


def credentials_url(url: str, user: str, key: str) -> str:
    """The URL with the user name and key in front of its host, each percent-encoded: a key may
    hold any character, ':', '@', '/', '#' and '[' included, and stays one part of the URL (pip
    decodes it again before it authenticates)."""
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{urllib.parse.quote(user, safe='')}:{urllib.parse.quote(key, safe='')}@{rest}"


def get(url: str, user: str, key: str) -> Response:
    request = urllib.request.Request(url, headers={"Authorization": "Basic " + base64.b64encode(f"{user}:{key}".encode()).decode()})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return Response(answer.status, answer.read())
    except urllib.error.HTTPError as error:
        return Response(error.code, error.read())


# --- pip, isolated from the machine -----------------------------------------------------------


def isolate_pip() -> None:
    """pip children (ours and packlet's) see only the demo index: no configuration files, no
    PIP_* settings from the caller, no cache, no prompts."""
    for name in [name for name in os.environ if name.startswith("PIP_")]:
        del os.environ[name]
    os.environ.update(
        PIP_CONFIG_FILE=os.devnull,
        PIP_NO_CACHE_DIR="1",
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        PIP_NO_INPUT="1",
    )


def start_pip_install(requirement: str, target: Path, index_url: str, log: Path) -> subprocess.Popen:
    """pip install from the index. The index URL holds the license key, so pip gets it in its
    environment (PIP_INDEX_URL, readable by this user only), never on its command line, which
    every local user can read."""
    command = [sys.executable, "-m", "pip", "install", "--no-cache-dir", "--disable-pip-version-check",
               "--no-input", "--target", str(target), requirement]
    env = dict(os.environ, PIP_INDEX_URL=index_url)
    with open(log, "w") as output:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=env)


def hide_key(text: str, key: str) -> str:
    """The text with the key, as typed and as it stands in a URL, replaced by stars."""
    for form in sorted({key, urllib.parse.quote(key, safe="")}, key=len, reverse=True):
        text = text.replace(form, "****")
    return text


def pip_index_error(package: str, index_url: str, key: str) -> str:
    """Why pip could not ask the index for the package's versions, in its own words (packlet
    keeps pip's output to itself and answers None): its last lines but the notice that the
    command is experimental, the key hidden."""
    result = subprocess.run([sys.executable, "-m", "pip", "index", "versions", package], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, env=dict(os.environ, PIP_INDEX_URL=index_url))
    lines = [line.strip() for line in (result.stderr + result.stdout).splitlines()
             if line.strip() and "experimental command" not in line]
    said = "\n   ".join(lines[-3:]) or f"pip exited with status {result.returncode} and said nothing"
    return hide_key(said, key)


def install(version: str, target: Path, index_url: str, key: str, log: Path) -> bool:
    """One installation of the base package, the way the installer runs it."""
    installed = packlet.list_current_installed_packages_with_their_version()
    process = start_pip_install(f"{BASE}=={version}", target, index_url, log)
    try:
        termlet.display_progress_animation(process, BASE, version, ACTION, installed, False, True)
    finally:
        process.wait()
    if process.returncode != 0:
        errors = [line for line in log.read_text().splitlines() if line.startswith("ERROR:")]
        if errors:
            note("pip: " + hide_key(errors[-1], key))
    return process.returncode == 0


# --- The user's record ------------------------------------------------------------------------


class RecordGuard:
    """Puts the user's record of installed packages back as it was."""

    def __init__(self) -> None:
        self.path = Path(storelet.user_data_dir(storelet.APP_NAME, storelet.APP_AUTHOR)) / "installed_packages.txt"
        self.content = self.path.read_bytes() if self.path.is_file() else None
        self.missing_folders = [folder for folder in [self.path.parent, *self.path.parent.parents] if not folder.exists()]
        try:
            self.names = storelet.read_stored_packages()
        except FileNotFoundError:
            self.names = set()
        self.added: list[str] = []

    def store(self, name: str) -> None:
        if name not in self.names and name not in self.added:
            storelet.store_package_name(name)
            self.added.append(name)

    def restore(self) -> None:
        for name in self.added:
            storelet.remove_package_name(name)
        if self.content is None:
            self.path.unlink(missing_ok=True)
            self.path.with_name(f".{self.path.name}.lock").unlink(missing_ok=True)  # the record's lock file
            for folder in self.missing_folders:  # deepest first
                with contextlib.suppress(OSError):
                    folder.rmdir()
        elif self.path.read_bytes() != self.content:
            self.path.write_bytes(self.content)  # removing a name rewrites every line


# --- The session ------------------------------------------------------------------------------


def requirements_report() -> None:
    heading("System requirements")
    try:
        reqlet.print_check_results()
    except SystemExit as status:
        note(f"The check ended with status {status.code}; the session carries on.")


def session(key: str, keep_record: bool) -> int:
    requirements_report()
    with tempfile.TemporaryDirectory(prefix="kraxo-sample-") as temporary, contextlib.ExitStack() as cleanup:
        folder = Path(temporary)

        heading("A package index of our own")
        wheels = build_wheels(folder / "wheels")
        note(f"Built {sum(map(len, wheels.values()))} demo wheels in {folder / 'wheels'}")
        base, bundles = packlet.split_base_and_bundles({name: kind.value for name, (kind, _) in PRODUCTS.items()})
        note(f"Base packages: {', '.join(base)}; bundles: {', '.join(bundles)}")
        server = IndexServer(wheels, USER, key)
        server.start()
        cleanup.callback(server.stop)
        index_url = credentials_url(f"http://127.0.0.1:{server.port}/simple/", USER, key)
        note(f"Serving on 127.0.0.1 port {server.port}, basic authentication as '{USER}' with the license key")
        note(f"Index URL: {termlet.mask_license_key(index_url)}")

        heading("The environment before")
        target = folder / "site"
        target.mkdir()
        sys.path.insert(0, str(target))  # what pip installs there is part of this environment
        cleanup.callback(sys.path.remove, str(target))
        before = packlet.list_current_installed_packages()
        versions = packlet.list_current_installed_packages_with_their_version()
        note(f"{len(before)} distributions installed; KRAXO Enterprise packages: {product_versions(versions)}")
        latest = packlet.get_latest_package_version(BASE, index_url)
        if latest is None:
            note(f"The index could not be asked for {BASE}; pip said:\n   {pip_index_error(BASE, index_url, key)}")
            return 1
        note(f"Newest {BASE} on the index: {latest}")

        heading(f"Installing {BASE} {latest}")
        record = RecordGuard()
        if not keep_record:
            cleanup.callback(record.restore)
        log = folder / "pip.log"
        installed = install(latest, target, index_url, key, log)
        after = packlet.list_current_installed_packages()
        additional = packlet.determine_additional_kraxo_enterprise_deps(before, after, [f"{BASE}=={latest}"])
        if installed:
            for name in [BASE, *sorted(additional)]:
                record.store(name)
        note(f"KRAXO Enterprise packages now: {product_versions(packlet.list_current_installed_packages_with_their_version())}")
        note(f"Recorded packages: {', '.join(sorted(storelet.read_stored_packages()))}")
        termlet.print_additional_dependencies_installed(sorted(additional))
        termlet.print_package_summary(ACTION, {BASE: installed}, packlet.check_is_kraxo_enterprise_included([BASE]))

        heading("The same version again, and one the index does not have")
        status = {
            f"{BASE}=={latest}": install(latest, target, index_url, key, log),
            f"{BASE}=={MISSING_VERSION}": install(MISSING_VERSION, target, index_url, key, log),
        }
        termlet.print_package_summary(ACTION, status, packlet.check_is_kraxo_enterprise_included(status))

        heading("A wrong license key")
        wrong_key = f"{key}-WRONG"  # whatever key was typed, never that one
        url = f"http://127.0.0.1:{server.port}/simple/{BASE}/"
        response = get(url, USER, wrong_key)
        note(f"GET {termlet.mask_license_key(credentials_url(url, USER, wrong_key))} answered {response.status_code}")
        try:
            errlet.handle_http_error_response(response)
        except Exception as error:
            note(f"{type(error).__name__}: {error}")

        heading("Cleaning up")
        if keep_record:
            note(f"The record keeps {', '.join(record.added) or 'nothing new'} (--keep-record): {record.path}")
        else:
            note(f"Taking {', '.join(record.added) or 'nothing'} out of the record again: {record.path}")
        note("Removing the demo installation, the wheels and the index")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--interactive", action="store_true", help="ask for the license key (masked entry)")
    parser.add_argument("--keep-record", action="store_true", help="leave the installed names in the user's record")
    options = parser.parse_args()

    isolate_pip()
    print("KRAXO Installer: sample session")
    key = os.environ.pop("KRAXO_LICENSE_KEY", "")
    if options.interactive:
        if not sys.stdin.isatty():
            print("--interactive needs a terminal to type the key in.", file=sys.stderr)
            return 2
        try:
            key = termlet.get_password_input("License key for the demo index (Enter for a made-up one): ")
        except EOFError:
            print("No key was typed.", file=sys.stderr)
            return 2
    key = key or f"KX-{secrets.token_hex(2)}-{secrets.token_hex(2)}-{secrets.token_hex(2)}".upper()
    try:
        key.encode("latin-1")
    except UnicodeEncodeError:
        print("The key holds a character pip cannot send: it sends a key as Latin-1 text.", file=sys.stderr)
        return 2
    return session(key, options.keep_record)


if __name__ == "__main__":
    sys.exit(main())
