"""Ctrl-C (and SIGINT under a handler of the program's own) ends a wait of
the library on the main thread."""

from __future__ import annotations

import os
import select
import signal
import socket
import threading
from typing import Any, Callable, Optional

class _InterruptWatch:
    """Lets Ctrl-C end a wait of the library on the main thread.

    Python only notes a signal while the main thread is inside a C call; its
    handler runs when the call returns. So during each call this socket is
    Python's wakeup descriptor (signal.set_wakeup_fd): the handler writes the
    signal's number to it, and a thread of ours that waits on the other end
    cancels the wait, when the signal is SIGINT and Python has a handler for
    it (its own, which raises KeyboardInterrupt, or the program's). The call
    then returns and the handler runs at once; where it raises nothing, the
    call ends with Error (CANCELLED) all the same.
    The bytes are passed on to the descriptor that was there before (an
    asyncio loop's), so its signal handlers still run. One thread serves the
    whole process; a call costs no thread switch."""

    def __init__(self) -> None:
        self._ours, self._theirs = socket.socketpair()
        self._theirs.setblocking(False)
        # Read under the lock, by the watching thread or by a call as it
        # begins, whichever comes first: never waited on.
        self._ours.setblocking(False)
        # Guards what the watching thread looks at: whom to cancel, and
        # whether it did.
        self._lock = threading.Lock()
        self._cancel: Optional[Callable[[], None]] = None
        self._issued = False
        # The latest call on the main thread was ended by SIGINT.
        self.interrupted = False
        # The descriptor that was there before ours, as the latest call found
        # it; kept between calls, so that a call whose swap an interrupt cut
        # short still puts back what was there.
        self._previous = -1
        threading.Thread(target=self._watch, name="zelquip-interrupts", daemon=True).start()

    def close(self) -> None:
        self._ours.close()
        self._theirs.close()

    def _watch(self) -> None:
        while True:
            try:
                select.select([self._ours], [], [])
            except (OSError, ValueError):
                return  # closed
            with self._lock:
                try:
                    numbers = self._ours.recv(64)
                except BlockingIOError:
                    continue  # a call that began took them first
                except OSError:
                    return
                if not numbers:
                    return
                if (
                    self._cancel is not None
                    and signal.SIGINT in numbers
                    and callable(signal.getsignal(signal.SIGINT))
                ):
                    self._cancel()
                    self._issued = True
                previous = self._previous
            self._pass_on(numbers, previous)

    def _pass_on(self, numbers: bytes, previous: int) -> None:
        """The signals' bytes to the descriptor that was there before ours
        (never our own socket: the bytes would come back for ever)."""
        if previous >= 0 and previous != self._theirs.fileno():
            try:
                os.write(previous, numbers)
            except OSError:
                pass

    def _take_earlier_signals(self) -> None:
        """As a call begins (under the lock): bytes of signals that came
        before it, whose handlers Python has run already. They end no wait:
        the watching thread, slower than the main one, would otherwise
        cancel this call for a signal that came before it."""
        while True:
            try:
                numbers = self._ours.recv(64)
            except OSError:
                return
            if not numbers:
                return
            self._pass_on(numbers, self._previous)

    def run(
        self,
        cancel: Callable[[], None],
        withdraw: Callable[[], None],
        function: Callable[..., Any],
        *arguments: Any,
    ) -> Any:
        ours = self._theirs.fileno()
        with self._lock:
            self._take_earlier_signals()
            self._cancel, self._issued = cancel, False
        self.interrupted = False
        swapping = False
        try:
            # An interrupt may arrive as the swap returns, before its result
            # is kept: the finally below still puts back what was there.
            swapping = True
            try:
                previous = signal.set_wakeup_fd(ours)
            except ValueError:  # not the main interpreter's main thread
                swapping = False
                return function(*arguments)
            if previous != ours:
                self._previous = previous
            return function(*arguments)
        finally:
            with self._lock:
                self._cancel = None
                issued = self._issued
            self.interrupted = issued
            if swapping:
                signal.set_wakeup_fd(self._previous if self._previous != ours else -1)
            # A cancel made as the call returned was taken by no wait: it
            # must not end the next call.
            if issued:
                withdraw()


_watch: Optional[_InterruptWatch] = None


def _forget_watch_in_child() -> None:
    """A child of fork() shares the parent's socket but not its thread: it
    makes a watch of its own when it first needs one."""
    global _watch
    if _watch is not None:
        _watch.close()
    _watch = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_watch_in_child)


def latest_interrupted() -> bool:
    """Whether SIGINT ended the latest call on the main thread."""
    return _watch is not None and _watch.interrupted


def _interruptible(
    cancel: Callable[[], None],
    withdraw: Callable[[], None],
    function: Callable[..., Any],
    *arguments: Any,
) -> Any:
    """Runs a blocking call of the library so that Ctrl-C ends it. Only the
    main thread receives KeyboardInterrupt; other threads make the call as
    it is (cancel() ends their waits)."""
    global _watch
    if threading.current_thread() is not threading.main_thread():
        return function(*arguments)
    if _watch is None:
        _watch = _InterruptWatch()
    return _watch.run(cancel, withdraw, function, *arguments)
