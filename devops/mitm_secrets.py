"""mitmproxy addon loaded by mitm.sh (``mitmweb -s mitm_secrets.py``).

It sets the options that hold secrets from the environment of the mitmweb
process instead of its command line, which every local user can read:

    VELMORA_MITM_UPSTREAM_AUTH  ->  upstream_auth  (user:password)
    VELMORA_MITM_WEB_PASSWORD   ->  web_password   (the web UI token)

An unset or empty variable leaves its option alone.  Both variables are
removed from the process environment once read, so nothing mitmweb starts
inherits them.

The options are set in the addon's load hook.  mitmweb loads scripts before
it opens the web UI port and before it handles the first proxied
connection, so both apply from the first request; mitm.sh only reports the
proxy as started once both ports accept connections.
"""

from __future__ import annotations

import logging
import os

from mitmproxy import ctx
from mitmproxy import exceptions

logger = logging.getLogger(__name__)

# variable -> option, and what a bad value is called in the error message
SECRETS = (
    ("VELMORA_MITM_UPSTREAM_AUTH", "upstream_auth", "the upstream proxy credentials"),
    ("VELMORA_MITM_WEB_PASSWORD", "web_password", "the web UI token"),
)


class Secrets:
    def load(self, loader) -> None:
        values = {}
        for var, option, _ in SECRETS:
            value = os.environ.pop(var, "")
            if value:
                values[option] = value
        for var, option, what in SECRETS:
            if option not in values:
                continue
            try:
                ctx.options.update(**{option: values[option]})
            except exceptions.OptionsError:
                # mitmproxy's own message would quote the value.  An error
                # logged during start-up makes mitmweb exit.
                logger.error("velmora: %s (%s) were rejected as %s", what, var, option)
                return


addons = [Secrets()]
