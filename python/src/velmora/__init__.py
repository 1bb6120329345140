"""velmora: provisions and drives the murkpane browser build."""

__version__ = "0.1.0"
