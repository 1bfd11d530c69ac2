"""What the bridge's frame-exit trace dispatch adds to each trace event.

Run with the built package on the path, for instance:

    PYTHONPATH=build/pkg /usr/bin/python3 bench/debugger_dispatch.py

It calls pydevd's pure-Python `PyDBFrame.trace_dispatch` slot directly, with a
replaced dispatch that does nothing, before and after the bridge wraps it,
and prints the time per call for a "line" event (the common case, which must
not touch the hook list) and a "return" event with one hook.
"""

import sys
import timeit


def per_call(statement, namespace, number=1_000_000):
    best = min(timeit.repeat(statement, globals=namespace, number=number, repeat=5))
    return best / number * 1e9


def main():
    from _pydevd_bundle import pydevd_frame

    from tessaro.reloader import debugger_bridge

    def replaced(self, frame, event, arg):
        return None

    pydevd_frame.PyDBFrame.trace_dispatch = replaced
    tracer = pydevd_frame.PyDBFrame.__new__(pydevd_frame.PyDBFrame)
    namespace = {"tracer": tracer, "frame": sys._getframe()}
    plain_line = per_call("tracer.trace_dispatch(frame, 'line', None)", namespace)

    bridge = debugger_bridge.DebuggerBridge()
    bridge.hooks.on_frame_exit.append(lambda frame: None)
    wrapped_line = per_call("tracer.trace_dispatch(frame, 'line', None)", namespace)
    wrapped_return = per_call("tracer.trace_dispatch(frame, 'return', None)", namespace)
    print(f"line event, pydevd's dispatch:   {plain_line:6.1f} ns")
    print(f"line event, through the wrapper: {wrapped_line:6.1f} ns (+{wrapped_line - plain_line:.1f})")
    print(f"return event, one hook:          {wrapped_return:6.1f} ns")


if __name__ == "__main__":
    main()
