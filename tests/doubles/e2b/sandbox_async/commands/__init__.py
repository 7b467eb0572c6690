"""Shell commands of the e2b double."""
