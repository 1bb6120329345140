"""Service addresses and the CDN key, read from the environment once at import.

Every value has a harmless default: the CDN host below never resolves, so an
unconfigured install fails fast instead of talking to somebody else's server.
The GeoLite2-City database comes from a public mirror unless configured.
"""

import os

_DEFAULT_CDN = "https://cdn.velmora.invalid"


def _env(name: str, default: str) -> str:
    value = os.environ.get(name, "").strip()
    return value.rstrip("/") if value else default


#: Base URL of the package CDN (no trailing slash); fonts and legacy builds live below it.
CDN_BASE_URL: str = _env("VELMORA_CDN_BASE_URL", _DEFAULT_CDN)

#: Key appended as "?apiKey=" to CDN download URLs.  Empty unless configured.
API_KEY: str = os.environ.get("VELMORA_API_KEY", "")

#: Base URL of the storage that holds manifest-listed archives (no trailing slash).
SPACES_BASE_URL: str = _env("VELMORA_SPACES_BASE_URL", _DEFAULT_CDN + "/spaces")

#: Complete URL of the JSON release manifest.
MANIFEST_URL: str = os.environ.get("VELMORA_MANIFEST_URL", "").strip() or (
    SPACES_BASE_URL + "/murkpane/manifest.json"
)

#: Complete URL of the GeoLite2-City database (redirects are followed).
GEOLITE2_URL: str = os.environ.get("VELMORA_GEOLITE2_URL", "").strip() or "https://git.io/GeoLite2-City.mmdb"
