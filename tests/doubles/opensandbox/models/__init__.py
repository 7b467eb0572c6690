"""Models of the OpenSandbox client double."""
