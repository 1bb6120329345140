"""The exception the package raises for a failure it can name.

`VelmoraError` is a `RuntimeError`: code that catches `RuntimeError` keeps
working, and its message is the one the library has always given ("Fonts
not available: ...", "Chromium binary not found. Run 'python -m velmora
setup' to install it.").  What it adds:

    code         why, in the stable codes of `velmora setup --json`:
                 "unreachable", "unresolvable", "proxy", "tls", "key_refused",
                 "forbidden", "not_found", "server_error", "http_error",
                 "stalled", "cut", "not_expected", "disk_full",
                 "not_writable", "unsupported_url" or "other"; with a
                 bundle (VELMORA_BUNDLE): "not_a_bundle", "not_in_bundle",
                 "bundle_damaged" or "older_than_installed"
    __cause__    the error behind it (a requests exception, an OSError, the
                 library's own VelmoraError for a download it found bad),
                 None when there is none

    from velmora.errors import VelmoraError
    from velmora.updater import freshen

    try:
        chrome = freshen.ensure_latest_chromium()
    except VelmoraError as e:
        if e.code in ("unreachable", "stalled", "cut", "server_error"):
            ...  # the CDN: try again later
        raise
"""

from __future__ import annotations

__all__ = ["ConfigError", "VelmoraError"]


class VelmoraError(RuntimeError):
    """A failure of the package, with its stable `code` and the error behind
    it as `__cause__`."""

    code: str

    def __init__(self, *args: object, code: str = "other") -> None:
        super().__init__(*args)
        self.code = code


class ConfigError(VelmoraError):
    """The configuration file (`velmora.config`) cannot be used: an unknown
    key, a value of the wrong type, no TOML; one line naming the file and
    the key (code "bad_config").  Raised by the import of `velmora.config`,
    and so of the modules that read it."""

    def __init__(self, message: str) -> None:
        super().__init__(message, code="bad_config")
