"""A local stand-in for the crash-report service, shared by the tests that
check what is reported."""

import sentry_sdk.transport

# An endpoint in the library's form on a host that cannot resolve; reports
# never reach it, since every test that sets it also sets a local transport.
DSN = "https://0123456789abcdef0123456789abcdef@reports.invalid/1"


class RecordingTransport(sentry_sdk.transport.Transport):
    """Stands for the crash-report service: keeps what would be sent."""

    def __init__(self):
        super().__init__()
        self.events = []
        self.flushes = 0

    def capture_event(self, event):
        self.events.append(event)

    def capture_envelope(self, envelope):
        pass

    def flush(self, timeout, callback=None):
        self.flushes += 1

    def kill(self):
        pass

    def exception_types(self):
        """The type name of the outermost exception of each report."""
        return [event["exception"]["values"][-1]["type"] for event in self.events]
