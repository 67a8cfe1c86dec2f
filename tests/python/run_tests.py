#!/usr/bin/python3
"""Runs the Python client tests (test_*.py beside this file) against the built relay,
then checks that every method of messaging.MessagingService was called in legacy mode
and over TLS. ctest sets ORV_RELAY_BIN and ORV_PY_GEN; by hand:

    ORV_RELAY_BIN=build/src/orv-relay ORV_PY_GEN=build/tests/python/gen \\
        /usr/bin/python3 tests/python/run_tests.py [-k PATTERN]
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.path.insert(0, HERE)
    import relayproc

    patterns = sys.argv[1:]
    loader = unittest.TestLoader()
    if len(patterns) >= 2 and patterns[0] == "-k":
        loader.testNamePatterns = [f"*{patterns[1]}*"]
    suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if loader.testNamePatterns:
        return 0
    missing = [f"{mode} {m.name}" for mode in ("legacy", "tls") for m in relayproc.SERVICE.methods
               if (mode, m.name) not in relayproc.CALLED]
    if missing:
        print("methods never called: " + ", ".join(missing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
