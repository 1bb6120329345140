"""velmora: provisions and drives the murkpane browser build."""

import logging

__version__ = "0.1.0"

# The package logs but never configures logging: without a handler of the
# embedding program's own, its records go nowhere rather than to stderr.
logging.getLogger(__name__).addHandler(logging.NullHandler())
