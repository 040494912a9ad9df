"""Runs one end-to-end test file as `python3 -m unittest -v FILE` does, and
tells CTest when none of its tests ran: a file whose every test was skipped
(a real client or server missing) ends with status 77, the tests'
SKIP_RETURN_CODE, so that CTest reports it as skipped rather than passed.
Every skipped test is named on a line of its own,
"gatehop-skipped: TEST: REASON", which scripts/test.sh gathers.

Usage: run_suite.py FILE"""

import os
import sys
import unittest

SKIP_RETURN_CODE = 77


def main():
    path = os.path.abspath(sys.argv[1])
    sys.path.insert(0, os.path.dirname(path))
    from processes import NETWORK_ENVIRONMENT
    # Every launcher, client and server a test starts inherits this.
    for name in NETWORK_ENVIRONMENT:
        os.environ.pop(name, None)
    program = unittest.main(module=None, argv=[sys.argv[0], "-v", path], exit=False)
    result = program.result
    sys.stdout.flush()
    for test, reason in result.skipped:
        print(f"gatehop-skipped: {test.id()}: {reason}")
    if not result.wasSuccessful():
        return 1
    if result.testsRun == len(result.skipped):
        print(f"gatehop-skipped: {os.path.basename(path)}: no test ran")
        return SKIP_RETURN_CODE
    return 0


if __name__ == "__main__":
    sys.exit(main())
