"""Synchronous clients of the OpenSandbox client double."""
