"""Shared test set-up: the provider client doubles are importable by their real names."""

import pathlib
import sys

DOUBLES = pathlib.Path(__file__).parent / "doubles"
if str(DOUBLES) not in sys.path:
    sys.path.insert(0, str(DOUBLES))

# Fixtures of the client doubles (e2b_doubles, e2b_executing) and the
# after-test check that no sandbox or process of the doubles is left behind.
pytest_plugins = ["e2b_fixtures"]
