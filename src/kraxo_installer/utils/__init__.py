"""Utility layer of the KRAXO Installer: console, packages, requirements, records and HTTP errors."""
