"""A stand-in debugger module: records that it was imported and what its
`main` was given (TS_TEST_RECORD), and nothing else."""

import json
import os
import sys


def _record(event, **fields):
    path = os.environ.get("TS_TEST_RECORD")
    if path:
        with open(path, "a") as stream:
            stream.write(json.dumps(dict(fields, event=event, pid=os.getpid())) + "\n")


_record("pydevd")


class PyDB:
    def set_trace_for_frame_and_parents(self, frame, **kwargs):
        raise RuntimeError("frame gone")


def get_global_debugger():
    return None


def main():
    _record("pydevd_main", argv=sys.argv)
