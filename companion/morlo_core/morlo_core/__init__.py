"""Development stand-in for the companion library ``morlo_core``."""
