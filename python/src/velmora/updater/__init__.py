"""Version tracking and installation of the murkpane browser build."""
