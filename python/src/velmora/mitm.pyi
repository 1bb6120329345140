"""mitmproxy control through devops/mitm.sh, and the trust settings that make
the browser and HTTP clients accept the mitmproxy CA."""

import logging
from pathlib import Path
from typing import List, Optional, Tuple

logger: logging.Logger

#: Local listen port of the proxy.
MITM_PORT: int
#: Local port of the mitmweb UI.
MITM_WEB_PORT: int
#: File holding the proxy's process id, maintained by devops/mitm.sh.
MITM_PID_FILE: str
#: The mitmproxy CA certificate (PEM).
MITM_CA_CERT: str
#: Token of the web UI: $VELMORA_MITM_WEB_PASSWORD, else the package home's own
#: (kept in $VELMORA_HOME/.mitm_web_token, made by the first import that needs it).
MITM_WEB_PASSWORD: str

_REPO_ROOT: Path
_MITM_SCRIPT: Path

def start_mitmproxy(upstream_proxy: str, *, port: int = 8089, web_port: int = 8090) -> Tuple[str, str]: ...
def stop_mitmproxy() -> None: ...
def is_mitmproxy_running() -> bool: ...
def get_mitmproxy_ca_spki_hash() -> Optional[str]: ...
def get_mitm_launch_args() -> List[str]: ...
def setup_mitmproxy_ssl_trust() -> None: ...
