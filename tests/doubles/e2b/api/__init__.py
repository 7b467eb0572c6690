"""API transport of the e2b double."""
