"""Shared test set-up: the provider client doubles are importable by their real names."""

import pathlib
import sys

DOUBLES = pathlib.Path(__file__).parent / "doubles"
if str(DOUBLES) not in sys.path:
    sys.path.insert(0, str(DOUBLES))
