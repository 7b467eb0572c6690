"""Asynchronous sandbox of the e2b double."""
