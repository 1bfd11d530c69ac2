"""Stands in for the debugger's wait loop. A thread that calls
do_wait_suspend from its trace callback is "stopped in the debugger" until
released; a jump registered for it is made by the thread itself, in its
trace callback, as 3.11 requires."""

import threading

_changed = threading.Condition()
stops = {}  # thread ident -> Stop


class Stop:
    def __init__(self, thread, frame, event):
        self.thread, self.frame, self.event = thread, frame, event
        self.released = False
        self.jump_line = None
        self.jump_result = None  # True, or the ValueError that refused it


def do_wait_suspend(thread, frame, event, arg):
    stop = Stop(thread, frame, event)
    with _changed:
        stops[thread.ident] = stop
        _changed.notify_all()
    if callable(arg):
        arg()  # a test's code run inside the wait
    with _changed:
        while not stop.released:
            if stop.jump_line is not None and stop.jump_result is None:
                try:
                    frame.f_lineno = stop.jump_line
                    stop.jump_result = True
                except ValueError as error:
                    stop.jump_result = error
                _changed.notify_all()
            _changed.wait(0.05)
        del stops[thread.ident]
        _changed.notify_all()


def wait_stopped(ident, timeout=10):
    with _changed:
        if not _changed.wait_for(lambda: ident in stops, timeout):
            raise TimeoutError("the thread did not stop")
        return stops[ident]


def request_jump(ident, line, timeout=2):
    """True once the stopped thread made the jump, False when it refused."""
    with _changed:
        stop = stops[ident]
        stop.jump_line, stop.jump_result = line, None
        _changed.notify_all()
        _changed.wait_for(lambda: stop.jump_result is not None, timeout)
        return stop.jump_result is True


def release(ident, timeout=10):
    with _changed:
        stop = stops.get(ident)
        if stop is None:
            return
        stop.released = True
        _changed.notify_all()
        _changed.wait_for(lambda: stops.get(ident) is not stop, timeout)
