"""Filesystem of the e2b double."""
