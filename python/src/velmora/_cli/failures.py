"""Why something failed, in plain words with the fix.

The library classifies each failure once, where it happens, and puts the
classification on the log record that reports it (the fields `kind`,
`host`, `http_status`, `curl_exit`, `errno`, `path`, `detail`, `need`,
`free`, `kept`; see `velmora/updater/events.h`).  `Failure.of()` reads it
from a step's records (or from the exception, which carries the same);
`explain()` words it for the place the failing URL or directory came from
(`Where`), in the same words for every command; its `kind` is the stable
`code` of --json.  `check_writable` finds a directory that cannot be
created or written before anything is downloaded.
"""

from __future__ import annotations

import errno
import logging
import os
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Any, Dict, Iterable, Optional
from urllib.parse import urlsplit

from velmora._cli.items import size

# The codes of --json: the library's kinds, and those the command line finds
# itself before anything is downloaded.
CODES = (
    "unconfigured",      # the CDN settings hold the built-in placeholder
    "unsupported_url",   # a URL setting is not http(s)
    "unresolvable",      # the host name does not resolve
    "unreachable",       # nothing answers at the host's port
    "proxy",             # the proxy failed
    "tls",               # the secure connection failed
    "key_refused",       # HTTP 401/403 for a URL with the CDN key
    "forbidden",         # HTTP 401/403 elsewhere
    "not_found",         # HTTP 404/410
    "server_error",      # HTTP 5xx
    "http_error",        # another HTTP error
    "stalled",           # no byte for the stall time
    "cut",               # the transfer broke off, also after its continuations
    "not_expected",      # not what was asked for: an HTML page, an empty or damaged file
    "disk_full",         # no space left, or not enough for what is announced
    "not_writable",      # read-only, no permission, a file where a directory belongs
    "not_in_release",    # the release manifest lists no build for a platform asked for
    "not_a_bundle",      # setup --from: the directory holds no bundle this velmora reads
    "not_in_bundle",     # the bundle lacks this machine's platform, an item, or the pinned version
    "bundle_damaged",    # a file of the bundle differs from its record (bundle.json)
    "older_than_installed",  # the bundle's build is older than the installed one
    "interrupted",       # Ctrl-C
    "terminated",        # SIGTERM, SIGHUP
    "other",             # anything else
)


def host_of(url: str) -> str:
    """host[:port] of a URL, or the URL itself when it has none."""
    try:
        parts = urlsplit(url)
        return parts.netloc.rpartition("@")[2] or url
    except ValueError:
        return url


def scheme_problem(url: str) -> bool:
    """The URL is not one the downloads can fetch (http or https)."""
    try:
        return urlsplit(str(url)).scheme.lower() not in ("http", "https")
    except ValueError:
        return True


@dataclass
class Failure:
    """One failure as the library classified it."""

    kind: str = "other"
    host: str = ""
    http_status: Optional[int] = None
    curl_exit: Optional[int] = None
    errno: Optional[int] = None
    path: Optional[str] = None
    detail: Optional[str] = None
    need: Optional[int] = None
    free: Optional[int] = None
    kept: Optional[int] = None
    stall_seconds: Optional[int] = None
    text: str = ""  # the library's own words, for a kind this table cannot word

    @classmethod
    def from_fields(cls, source: Any, text: str = "") -> "Failure":
        values: Dict[str, Any] = {f.name: getattr(source, f.name, None) for f in fields(cls) if f.name != "text"}
        return cls(**{k: v for k, v in values.items() if v is not None}, text=text)

    @classmethod
    def of(cls, records: Iterable[logging.LogRecord], item: str,
           exc: Optional[BaseException] = None) -> Optional["Failure"]:
        """The first failure of `item` its records report (the root cause
        comes first), else the one the exception carries, else None."""
        for record in records:
            if getattr(record, "item", None) == item and getattr(record, "kind", None):
                return cls.from_fields(record, " ".join(record.getMessage().split()))
        carried = getattr(exc, "_velmora_failure", None)
        if isinstance(carried, dict) and carried.get("kind"):
            return cls.from_fields(_Namespace(carried), " ".join(str(exc).split()))
        return None

    def log_fields(self) -> Dict[str, Any]:
        """What the library found, for the command's one record of this
        failure in the JSON log format: its fields (host, http_status, ...)
        and its own words (`library_message`)."""
        found: Dict[str, Any] = {f.name: getattr(self, f.name) for f in fields(self)
                                 if f.name not in ("kind", "text") and getattr(self, f.name) not in (None, "")}
        if self.text:
            found["library_message"] = self.text
        return found

    @classmethod
    def other(cls, text: str) -> "Failure":
        return cls(kind="other", text=" ".join(text.split()))


class _Namespace:
    def __init__(self, values: Dict[str, Any]) -> None:
        self.__dict__.update(values)


@dataclass
class Where:
    """Where the failing step's URL and files come from, for the fix."""

    setting: str                      # the setting that holds the URL
    where: Optional[Path] = None      # the directory written to
    elsewhere: str = "--install-dir"  # the setting that moves it
    release: bool = False             # the URL comes from the release manifest
    pinned: Optional[str] = None      # MURKPANE_BUILD_VERSION, when it is set


def another_place(setting: str) -> str:
    """The fix that moves a directory elsewhere, for the setting that gave it."""
    if setting.startswith("--"):
        return f"choose another {setting}"
    return f"set {setting} to another directory"


def explain(f: Failure, at: Where) -> str:
    """Why it failed and the fix, as "why: fix"."""
    host = f.host or "the server"
    place = f" in {at.where}" if at.where is not None else ""
    again = "then run setup again"
    check = f"check {at.setting}" + (" and the release" if at.release else "")
    status = f"HTTP {f.http_status}" if f.http_status else "an HTTP error"
    kind = f.kind
    if kind == "unsupported_url":
        return f"{at.setting} is not an http(s) URL: use http:// or https://"
    if kind == "unresolvable":
        return f"cannot resolve {host.rsplit(':', 1)[0]}: check {at.setting}"
    if kind == "unreachable":
        if f.detail == "timed out":
            return f"{host} did not answer in time: check the network and HTTPS_PROXY, {again}"
        return f"cannot connect to {host}: check {at.setting} and that the server is up"
    if kind == "proxy":
        return "the proxy failed or refused the connection: check HTTPS_PROXY and NO_PROXY"
    if kind == "tls":
        return f"the secure connection to {host} failed (certificate or TLS): check {at.setting}"
    if kind == "key_refused":
        return f"the CDN refused the key ({status}): check VELMORA_API_KEY"
    if kind == "forbidden":
        return f"{host} refused access ({status}): check {at.setting}"
    if kind == "not_found":
        if at.pinned and at.release:
            return (f"no such file on {host} ({status}): MURKPANE_BUILD_VERSION pins v{at.pinned}, "
                    f"which the CDN does not have: pin a published version or unset it")
        return f"no such file on {host} ({status}): {check}"
    if kind == "server_error":
        return f"{host} failed ({status}): try again later"
    if kind == "http_error":
        return f"{host} answered {status}: check {at.setting}"
    if kind == "stalled":
        waited = f"sent nothing for {f.stall_seconds} s" if f.stall_seconds else "did not answer in time"
        return f"{host} {waited}: check the network and HTTPS_PROXY, {again}"
    if kind == "cut":
        resumes = " (it continues where it stopped)" if f.kept else ""
        return f"the transfer from {host} was cut off: run setup again{resumes}"
    if kind == "not_expected":
        what = f" ({f.detail})" if f.detail else ""
        return f"the file from {host} is not what was expected{what}: {check}, {again}"
    if kind == "disk_full":
        fix = f"free some space or {another_place(at.elsewhere)}, {again}"
        kept = (f" ({size(f.kept)} of the download is kept for the next run; "
                f"'velmora clean' frees it)") if f.kept else ""
        if f.need is not None and f.free is not None:
            return f"not enough space{place}: {size(f.need)} needed, {size(f.free)} free{kept}: {fix}"
        return f"no space left on the disk{place}{kept}: {fix}"
    if kind == "not_writable":
        target = f.path or (str(at.where) if at.where is not None else "the directory")
        why = os.strerror(f.errno).lower() if f.errno else "not writable"
        return f"cannot write {target}: {why}: {another_place(at.elsewhere)}"
    if kind == "not_in_release":
        return f"{f.detail}: ask for a platform it lists"
    if kind == "not_a_bundle":
        return f"{f.detail}: make one with 'velmora download --to DIR'"
    if kind == "not_in_bundle":
        return f"{f.detail}: make a bundle that holds it with 'velmora download' (--platform for another machine's)"
    if kind == "bundle_damaged":
        return f"{f.detail}: the bundle is damaged or was changed: copy it again, or make it again with 'velmora download'"
    if kind == "older_than_installed":
        return f"{f.detail}: use a newer bundle, or --force to install this one anyway"
    detail = f.text
    return (detail + "; " if detail else "") + "run 'velmora -v setup' for details"


# ---------------------------------------------------------------------------
# writable directories
# ---------------------------------------------------------------------------

def check_writable(path: Path) -> Optional[str]:
    """None when `path` is a directory, or can be made one, that this
    process can write; else the reason in plain words.  Creates nothing."""
    path = Path(os.path.abspath(path))
    probe = path
    while True:
        try:
            st = probe.stat()
            break
        except FileNotFoundError:
            if probe.parent == probe:
                return "no part of it exists"
            probe = probe.parent
        except NotADirectoryError:
            probe = probe.parent
        except OSError as exc:
            return f"{probe}: {exc.strerror or exc}"
    import stat as stat_mod

    if not stat_mod.S_ISDIR(st.st_mode):
        return f"{probe} is a file, not a directory"
    try:
        if os.statvfs(probe).f_flag & os.ST_RDONLY:
            return f"{probe} is on a read-only file system"
    except OSError:
        pass
    if not os.access(probe, os.W_OK | os.X_OK):
        err = errno.EACCES
        return f"{probe} is not writable ({os.strerror(err).lower()})"
    return None
