"""In-sandbox primitive runner."""
