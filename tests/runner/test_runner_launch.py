"""Process launch and hand-off, process-group kill, pipe draining and bounded capture."""

from __future__ import annotations

import fcntl
import json
import os
import selectors
import signal
import subprocess
import sys
import threading
import time
import types

import pytest

from runner_support import alive, open_fds, wait_until

SLEEPER = [sys.executable, "-I", "-S", "-c", "import time; time.sleep(30)"]


@pytest.fixture
def started():
    """Processes a test starts itself; their groups are killed afterwards."""
    processes = []
    yield processes
    for process in processes:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        process.wait()
        for pipe in (process.stdin, process.stdout, process.stderr):
            if pipe is not None:
                pipe.close()


# --- bounded capture ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("limit", "chunks", "value", "observed", "truncated", "kept_chunks"),
    [
        (5, [b"abc", b"def"], b"abcde", 6, True, 2),
        (4, [b"abcd"], b"abcd", 4, False, 1),
        (4, [b"abcd", b"e"], b"abcd", 5, True, 1),
        (4, [b"abcd", b"", b"efgh", b"ij"], b"abcd", 10, True, 1),
        (3, [b"", b""], b"", 0, False, 0),
        (10, [], b"", 0, False, 0),
    ],
)
def test_bounded_capture(runner, limit, chunks, value, observed, truncated, kept_chunks):
    capture = runner["_BoundedCapture"](limit)
    for chunk in chunks:
        capture.append(chunk)
    assert capture.value() == value == capture.value()
    assert (capture.observed, capture.captured, capture.truncated) == (observed, len(value), truncated)
    assert len(capture.chunks) == kept_chunks and capture.limit == limit


# --- deadlines and the group kill --------------------------------------------------------------


def test_remaining_timeout(runner):
    remaining = runner["_remaining_timeout"]
    assert remaining(None) is None
    assert 4.9 < remaining(time.monotonic() + 5) <= 5.0
    assert remaining(time.monotonic() - 5) == 0.0


def test_group_kill_reaches_grandchildren(runner, started):
    process = subprocess.Popen(
        ["/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"], stdout=subprocess.PIPE, start_new_session=True
    )
    started.append(process)
    grandchild = int(process.stdout.readline())
    assert runner["_kill_process_group"](process, timeout=5.0) is True
    assert process.returncode == -signal.SIGKILL
    assert wait_until(lambda: not alive(grandchild))


def test_group_kill_of_a_reaped_process_sends_nothing(runner, monkeypatch, started):
    process = subprocess.Popen(["/bin/true"], start_new_session=True)
    started.append(process)
    process.wait()
    sent = []
    monkeypatch.setitem(runner, "os", types.SimpleNamespace(killpg=lambda *args: sent.append(args)))
    assert runner["_kill_process_group"](process, timeout=1.0) is True
    assert sent == []  # the pid of a reaped leader may already belong to another group


def test_group_kill_with_no_budget_does_not_wait(runner, monkeypatch, started):
    process = subprocess.Popen(SLEEPER, start_new_session=True)
    started.append(process)
    # A signal that cannot land yet: the process is still running when the reap is tried.
    monkeypatch.setitem(runner, "os", types.SimpleNamespace(killpg=lambda pid, sig: None))
    began = time.monotonic()
    assert runner["_kill_process_group"](process, timeout=0.0) is False
    assert time.monotonic() - began < 0.5 and process.returncode is None


def test_group_kill_falls_back_to_the_process_when_the_group_is_refused(runner, monkeypatch, started):
    process = subprocess.Popen(SLEEPER, start_new_session=True)
    started.append(process)

    def refused(pid, sig):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setitem(runner, "os", types.SimpleNamespace(killpg=refused))
    assert runner["_kill_process_group"](process, timeout=5.0) is True
    assert process.returncode == -signal.SIGKILL


# --- draining after a kill ---------------------------------------------------------------------


def pipe_pair():
    read_fd, write_fd = os.pipe()
    return os.fdopen(read_fd, "rb", buffering=0), write_fd


def test_drain_reads_to_end_of_file_in_bounded_chunks(runner):
    capture_cls = runner["_BoundedCapture"]
    captures = (capture_cls(1 << 20), capture_cls(1 << 20))
    sizes = []
    captures[0].append = lambda chunk, real=captures[0].append: (sizes.append(len(chunk)), real(chunk))
    first, first_writer = pipe_pair()
    second, second_writer = pipe_pair()
    fcntl.fcntl(first_writer, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
    os.set_blocking(first_writer, False)
    written = 0
    try:
        while written < 200_000:
            written += os.write(first_writer, b"x" * 65536)
    except BlockingIOError:
        pass
    os.close(first_writer)
    os.close(second_writer)
    selector = selectors.DefaultSelector()
    selector.register(first, selectors.EVENT_READ, captures[0])
    selector.register(second, selectors.EVENT_READ, captures[1])
    assert runner["_drain_streams"](selector, captures, deadline=time.monotonic() + 5) == (True, True)
    assert captures[0].observed == written and max(sizes) <= 65536 and len(sizes) > 1
    assert first.closed and second.closed and not selector.get_map()
    selector.close()


def test_drain_stops_at_its_deadline_when_a_writer_stays(runner):
    capture_cls = runner["_BoundedCapture"]
    captures = (capture_cls(100), capture_cls(100))
    held, held_writer = pipe_pair()
    finished, finished_writer = pipe_pair()
    os.write(held_writer, b"partial")
    os.close(finished_writer)
    selector = selectors.DefaultSelector()
    selector.register(held, selectors.EVENT_READ, captures[0])
    selector.register(finished, selectors.EVENT_READ, captures[1])
    began = time.monotonic()
    try:
        assert runner["_drain_streams"](selector, captures, deadline=time.monotonic() + 0.3) == (False, True)
        assert 0.25 < time.monotonic() - began < 2
        assert captures[0].value() == b"partial" and not held.closed
    finally:
        selector.close()
        held.close()
        os.close(held_writer)


def test_drain_with_a_spent_budget_reads_nothing(runner):
    capture_cls = runner["_BoundedCapture"]
    captures = (capture_cls(100), capture_cls(100))
    stream, writer = pipe_pair()
    os.write(writer, b"unread")
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ, captures[1])
    try:
        # The first capture's stream was never (or no longer) registered.
        assert runner["_drain_streams"](selector, captures, deadline=time.monotonic() - 1) == (True, False)
        assert captures[1].observed == 0
    finally:
        selector.close()
        stream.close()
        os.close(writer)


# --- launch and hand-off -----------------------------------------------------------------------


class RecordingPopen:
    """Stands in for subprocess.Popen and records how it was called."""

    calls: list = []

    def __init__(self, argv, **kwargs):
        self.calls.append((argv, kwargs))
        self.pid, self.stdout, self.stderr, self.returncode = 0, None, None, None


def recording_subprocess():
    module = types.ModuleType("subprocess")
    module.__dict__.update(vars(subprocess))
    RecordingPopen.calls = []
    module.Popen = RecordingPopen
    return module


@pytest.mark.parametrize(
    ("kwargs", "expected_env"),
    [
        ({"env": {"A": "1"}, "pass_fd_env": {"X": 0}}, {"A": "1"}),
        ({"env": {"A": "1"}, "pass_fds": (), "pass_fd_env": {"X": 0}}, {"A": "1"}),
        ({"pass_fds": "root"}, "absent"),
        ({"pass_fds": "root", "env": types.MappingProxyType({"A": "1"})}, {"A": "1"}),
        ({"pass_fds": "root", "env": None}, None),
        ({"pass_fds": "root", "env": {"A": "1"}}, {"A": "1", "HALVO_SANDBOX_ROOT_FD": "dup0"}),
        ({"pass_fds": "both", "env": {}, "pass_fd_env": {"FIRST": 0, "SECOND": 1}},
         {"FIRST": "dup0", "SECOND": "dup1"}),
    ],
)
def test_descriptors_and_their_announcement(runner, monkeypatch, tmp_path, kwargs, expected_env):
    monkeypatch.setitem(runner, "subprocess", recording_subprocess())
    fds = [os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY), os.open("/dev/null", os.O_RDONLY)]
    try:
        given = dict(kwargs)
        if given.get("pass_fds") == "root":
            given["pass_fds"] = (fds[0],)
        elif given.get("pass_fds") == "both":
            given["pass_fds"] = (fds[0], fds[1])
        caller_env = given.get("env")
        snapshot = dict(caller_env) if isinstance(caller_env, dict) else None
        runner["_spawn_process"](["prog"], deadline=None, **given)
        (argv, seen), = RecordingPopen.calls
        assert argv == ["prog"] and "pass_fd_env" not in seen
        passed = tuple(seen.get("pass_fds", ()))
        assert len(passed) == len(given.get("pass_fds", ())) and not set(passed) & set(fds)
        if expected_env == "absent":
            assert "env" not in seen
        elif isinstance(expected_env, dict):
            resolved = {k: str(passed[int(v[3:])]) if v.startswith("dup") else v for k, v in expected_env.items()}
            assert dict(seen["env"]) == resolved
        else:
            assert seen["env"] is None
        if snapshot is not None:
            assert caller_env == snapshot  # the caller's dict never changes
    finally:
        for fd in fds:
            os.close(fd)


def test_a_real_child_inherits_exactly_the_announced_duplicates(runner, tmp_path, started):
    root_fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        script = (
            "import json, os\n"
            "fd = int(os.environ['HALVO_SANDBOX_ROOT_FD'])\n"
            "print(json.dumps({'env': sorted(os.environ), 'fd': fd, 'ino': os.fstat(fd).st_ino,"
            " 'fds': sorted(int(n) for n in os.listdir('/proc/self/fd'))}))\n"
        )
        process = runner["_spawn_process"](
            [sys.executable, "-I", "-S", "-c", script], deadline=time.monotonic() + 30, stdout=subprocess.PIPE,
            env={}, start_new_session=True, pass_fds=(root_fd,), pass_fd_env={"HALVO_SANDBOX_ROOT_FD": 0},
        )
        started.append(process)
        seen = json.loads(process.stdout.read())
        process.wait()
        assert seen["env"][:1] == ["HALVO_SANDBOX_ROOT_FD"] and seen["ino"] == os.stat(tmp_path).st_ino
        assert seen["fd"] != root_fd
        # Once the set-up thread is done, its duplicate is gone and the caller's
        # descriptor stays. Other tests' threads may open descriptors of their
        # own meanwhile, so only descriptors of this directory count.
        directory = os.stat(tmp_path)

        def copies_of_root():
            copies = set()
            for fd in open_fds() - {root_fd}:
                try:
                    st = os.fstat(fd)
                except OSError:
                    continue
                if (st.st_dev, st.st_ino) == (directory.st_dev, directory.st_ino):
                    copies.add(fd)
            return copies

        assert wait_until(lambda: not copies_of_root())
        os.fstat(root_fd)
    finally:
        os.close(root_fd)


def test_set_up_thread_name_and_kind(runner, monkeypatch, started):
    seen = []
    monkeypatch.setitem(runner, "_after_popen", lambda process: seen.append(threading.current_thread()))
    started.append(runner["_spawn_process"](["/bin/true"], deadline=None))
    assert seen[0].name == "halvo-sandbox-process-setup" and seen[0].daemon


def test_a_failed_popen_is_raised_as_the_same_object_and_closes_duplicates(runner, monkeypatch, tmp_path):
    raised = []
    real_popen = subprocess.Popen

    def failing_popen(*args, **kwargs):
        try:
            return real_popen(*args, **kwargs)
        except OSError as exc:
            raised.append(exc)
            raise

    module = types.ModuleType("subprocess")
    module.__dict__.update(vars(subprocess))
    module.Popen = failing_popen
    monkeypatch.setitem(runner, "subprocess", module)
    fd = os.open(tmp_path, os.O_RDONLY)
    before = open_fds()
    try:
        with pytest.raises(FileNotFoundError) as caught:
            runner["_spawn_process"](["/nonexistent/program"], deadline=time.monotonic() + 10, pass_fds=(fd,), env={})
        assert caught.value is raised[0]
        assert wait_until(lambda: open_fds() == before)
    finally:
        os.close(fd)


def test_preparation_failures_close_the_duplicates_already_made(runner, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    before = open_fds()
    try:
        with pytest.raises(OSError):
            runner["_spawn_process"](["/bin/true"], deadline=None, pass_fds=(fd, 999_999))
        with pytest.raises(IndexError):
            runner["_spawn_process"](["/bin/true"], deadline=None, pass_fds=(fd,), env={}, pass_fd_env={"X": 3})
        assert open_fds() == before
    finally:
        os.close(fd)


def test_a_deadline_already_past_starts_nothing(runner, monkeypatch):
    monkeypatch.setitem(runner, "subprocess", recording_subprocess())
    began = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as caught:
        runner["_spawn_process"](["prog"], deadline=time.monotonic() - 1)
    assert caught.value.timeout == 0.0 and caught.value.cmd == ["prog"]
    assert time.monotonic() - began < 0.5 and RecordingPopen.calls == []


def test_a_launch_that_misses_its_deadline_is_killed_and_closed(runner, monkeypatch, started):
    """The hook holds the hand-over back, as a slow start would, until the caller has given up."""
    release = threading.Event()
    launched = []

    def slow_hand_over(process):
        launched.append(process)
        release.wait(10)

    monkeypatch.setitem(runner, "_after_popen", slow_hand_over)
    began = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as caught:
        runner["_spawn_process"](SLEEPER, deadline=time.monotonic() + 0.3, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
    elapsed = time.monotonic() - began
    started.extend(launched)
    assert 0.25 < elapsed < 2.0 and 0 <= caught.value.timeout <= 0.3
    release.set()
    (process,) = launched
    assert wait_until(lambda: process.returncode is not None)
    assert process.returncode == -signal.SIGKILL
    assert wait_until(lambda: process.stdout.closed and process.stderr.closed)


def test_a_process_handed_over_as_the_deadline_passes_is_returned(runner, monkeypatch, started):
    """The caller's wait runs out in the very moment the set-up thread hands the process over."""

    class LateCondition(threading.Condition):
        late = True

        def wait(self, timeout=None):
            if not LateCondition.late:
                return super().wait(timeout)
            LateCondition.late = False
            super().wait(5)  # let the hand-over happen...
            time.sleep(0.25)  # ...and the deadline pass
            return False  # ...and report the wait as timed out

    module = types.ModuleType("threading")
    module.__dict__.update(vars(threading))
    module.Condition = LateCondition
    monkeypatch.setitem(runner, "threading", module)
    process = runner["_spawn_process"](SLEEPER, deadline=time.monotonic() + 0.2, start_new_session=True)
    started.append(process)
    assert process.poll() is None  # returned and alive: owned by the caller, not orphaned


def test_a_failing_set_up_clean_up_still_reaches_the_caller(runner, monkeypatch, started):
    """Without a deadline the caller waits only for the set-up thread's word: it must always come."""
    launched = []

    def broken_hook(process):
        launched.append(process)
        raise RuntimeError("hook failed")

    def broken_kill(process, *, timeout):
        raise OSError("kill failed")

    monkeypatch.setitem(runner, "_after_popen", broken_hook)
    monkeypatch.setitem(runner, "_kill_process_group", broken_kill)
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(_raised(runner, SLEEPER)), daemon=True)
    caller.start()
    caller.join(10)
    started.extend(launched)
    assert not caller.is_alive(), "the caller was never told how the launch ended"
    assert isinstance(outcome[0], RuntimeError) and str(outcome[0]) == "hook failed"


def _raised(runner, argv):
    try:
        runner["_spawn_process"](argv, deadline=None, start_new_session=True)
    except BaseException as exc:
        return exc
    return None


def test_a_far_deadline_is_honoured_in_slices(runner, monkeypatch, started):
    monkeypatch.setitem(runner, "_MAX_WAIT_SLICE", 0.05)
    release = threading.Event()
    monkeypatch.setitem(runner, "_after_popen", lambda process: release.wait(10))
    timer = threading.Timer(0.3, release.set)
    timer.start()
    process = runner["_spawn_process"](["/bin/true"], deadline=time.monotonic() + 1e12)
    started.append(process)
    assert process.wait(5) == 0
    # Without slices the lock wait itself would refuse a budget this long.
    assert runner["_spawn_process"](["/bin/true"], deadline=time.monotonic() + 1e300).wait(5) == 0
