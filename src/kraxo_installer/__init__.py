"""The KRAXO Installer: puts the packages of KRAXO Enterprise into the current Python environment."""
