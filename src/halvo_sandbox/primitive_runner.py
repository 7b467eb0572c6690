"""In-sandbox primitive runner.

The host sends this source, with one primitive request, through a backend's
ordinary code channel. Run there as the module "halvo_sandbox_primitive_runner",
it carries out a confined workspace file write or a bounded argument-vector
command run and answers with one JSON reply. The interpreter that runs this
module belongs to the provider and is never confined: every confined step runs
in a fresh helper interpreter that installs Landlock on itself first.
"""

import sys

# The provider's interpreter usually has its current directory, which is often
# the workspace root, on sys.path (as the empty entry, a relative entry or its
# absolute path). A file planted there must not stand in for a standard module
# while this body imports, so those entries stay off sys.path until the imports
# are done. Standard modules do not live in the current directory.
_PROVIDER_SYS_PATH = sys.path[:]
sys.path[:] = [entry for entry in _PROVIDER_SYS_PATH if isinstance(entry, str) and entry.startswith("/")]
try:
    import os

    try:
        _PROVIDER_CWD = os.path.realpath(os.getcwd())
    except OSError:
        _PROVIDER_CWD = None
    sys.path[:] = [entry for entry in sys.path if os.path.realpath(entry) != _PROVIDER_CWD]

    import base64
    import contextlib
    import ctypes
    import errno
    import json
    import math
    import platform
    import secrets
    import selectors
    import signal
    import stat
    import subprocess
    import tempfile
    import threading
    import time
    from pathlib import Path, PurePosixPath
    from typing import Any
finally:
    sys.path[:] = _PROVIDER_SYS_PATH
    del _PROVIDER_SYS_PATH
    if "_PROVIDER_CWD" in globals():
        del _PROVIDER_CWD

_CHUNK_SIZE = 65536
_ENV_KEY_CHARACTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")
_DEFAULT_TIMEOUT = 30.0
# select() and lock waits overflow on very long budgets, so every wait is cut into
# slices of at most this many seconds and the deadline is checked between them.
_MAX_WAIT_SLICE = 3600.0
_RUNNER_SOURCE: "str | None" = None

# Linux system-call numbers, in the order openat2, landlock_create_ruleset,
# landlock_add_rule, landlock_restrict_self, renameat2.
_SYSCALL_ABI = {
    "aarch64": (437, 444, 445, 446, 276),
    "riscv64": (437, 444, 445, 446, 276),
    "x86_64": (437, 444, 445, 446, 316),
}

_RESOLVE_NO_MAGICLINKS = 0x02
_RESOLVE_NO_SYMLINKS = 0x04
_RESOLVE_BENEATH = 0x08
_RENAME_NOREPLACE = 0x01

_LANDLOCK_CREATE_RULESET_VERSION = 1
_LANDLOCK_RULE_PATH_BENEATH = 1
_LANDLOCK_ACCESS_FS_EXECUTE = 1 << 0
_LANDLOCK_ACCESS_FS_WRITE_FILE = 1 << 1
_LANDLOCK_ACCESS_FS_READ_FILE = 1 << 2
_LANDLOCK_ACCESS_FS_READ_DIR = 1 << 3
_LANDLOCK_ACCESS_FS_REMOVE_DIR = 1 << 4
_LANDLOCK_ACCESS_FS_REMOVE_FILE = 1 << 5
_LANDLOCK_ACCESS_FS_MAKE_CHAR = 1 << 6
_LANDLOCK_ACCESS_FS_MAKE_DIR = 1 << 7
_LANDLOCK_ACCESS_FS_MAKE_REG = 1 << 8
_LANDLOCK_ACCESS_FS_MAKE_SOCK = 1 << 9
_LANDLOCK_ACCESS_FS_MAKE_FIFO = 1 << 10
_LANDLOCK_ACCESS_FS_MAKE_BLOCK = 1 << 11
_LANDLOCK_ACCESS_FS_MAKE_SYM = 1 << 12
_LANDLOCK_ACCESS_FS_REFER = 1 << 13
_LANDLOCK_ACCESS_FS_TRUNCATE = 1 << 14
_LANDLOCK_ACCESS_FS_IOCTL_DEV = 1 << 15


def _syscall_numbers() -> "tuple[int, int, int, int, int]":
    """Return the system-call numbers of the running machine."""
    try:
        numbers = _SYSCALL_ABI[platform.machine()]
    except KeyError as exc:
        raise ValueError("platform cannot safely confine workspace paths") from exc
    # The machine name is the kernel's: a 32-bit userland on a 64-bit kernel
    # reports the same name but has a different system-call table.
    if sys.maxsize <= 2**32:
        raise ValueError("platform cannot safely confine workspace paths")
    return numbers


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


class _LandlockRulesetAttr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("scoped", ctypes.c_uint64)]


class _LandlockPathBeneath(ctypes.Structure):
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


_LANDLOCK_ALL = sum(1 << bit for bit in range(16))
_LANDLOCK_BASE = _LANDLOCK_ALL & ~_LANDLOCK_ACCESS_FS_IOCTL_DEV
_LANDLOCK_READ_EXECUTE = _LANDLOCK_ACCESS_FS_EXECUTE | _LANDLOCK_ACCESS_FS_READ_FILE | _LANDLOCK_ACCESS_FS_READ_DIR
_LANDLOCK_MIN_ABI = 3
_LANDLOCK_IOCTL_ABI = 5

_OPENAT2_POLICY_ERROR = "openat2/platform-policy requirement unavailable"


def _open_beneath(root_fd: int, path: str, flags: int, mode: int = 0) -> int:
    """Open path beneath root_fd in one resolution that follows no link and cannot leave the root."""
    libc = ctypes.CDLL(None, use_errno=True)
    how = _OpenHow(flags, mode, _RESOLVE_BENEATH | _RESOLVE_NO_SYMLINKS | _RESOLVE_NO_MAGICLINKS)
    encoded = os.fsencode(path)
    number = _syscall_numbers()[0]
    result = libc.syscall(number, ctypes.c_int(root_fd), ctypes.c_char_p(encoded), ctypes.byref(how), ctypes.sizeof(how))
    if result < 0:
        error = ctypes.get_errno()
        if error in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES):
            raise ValueError(_OPENAT2_POLICY_ERROR)
        raise OSError(error, os.strerror(error), path)
    return int(result)


def _landlock_abi() -> int:
    """Return the kernel's Landlock ABI version; refuse anything below the minimum."""
    number = _syscall_numbers()[1]
    libc = ctypes.CDLL(None, use_errno=True)
    result = libc.syscall(number, None, 0, _LANDLOCK_CREATE_RULESET_VERSION)
    if result < _LANDLOCK_MIN_ABI:
        error = ctypes.get_errno() if result < 0 else errno.EINVAL
        raise ValueError(
            f"platform cannot safely confine workspace writes (Landlock ABI {_LANDLOCK_MIN_ABI} required)"
        ) from OSError(error, os.strerror(error))
    return int(result)


def _install_landlock(root_fd: int) -> None:
    """Confine the calling process for good: write beneath root_fd only, read and execute everywhere."""
    _, create_number, add_number, restrict_number, _ = _syscall_numbers()
    libc = ctypes.CDLL(None, use_errno=True)
    abi = _landlock_abi()
    handled = _LANDLOCK_BASE
    if abi >= _LANDLOCK_IOCTL_ABI:
        handled |= _LANDLOCK_ACCESS_FS_IOCTL_DEV
    attributes = _LandlockRulesetAttr(handled, 0)
    ruleset_fd = libc.syscall(create_number, ctypes.byref(attributes), ctypes.sizeof(attributes), 0)
    if ruleset_fd < 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), "landlock_create_ruleset")
    try:

        def add_rule(parent_fd: int, rights: int) -> None:
            rule = _LandlockPathBeneath(rights, parent_fd)
            if libc.syscall(add_number, ruleset_fd, _LANDLOCK_RULE_PATH_BENEATH, ctypes.byref(rule), 0) < 0:
                error = ctypes.get_errno()
                raise OSError(error, os.strerror(error), "landlock_add_rule")

        add_rule(root_fd, handled)
        filesystem_root = os.open("/", os.O_PATH | os.O_CLOEXEC)
        try:
            add_rule(filesystem_root, _LANDLOCK_READ_EXECUTE)
        finally:
            os.close(filesystem_root)
        if libc.prctl(38, 1, 0, 0, 0) < 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), "PR_SET_NO_NEW_PRIVS")
        if libc.syscall(restrict_number, ruleset_fd, 0) < 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error), "landlock_restrict_self")
    finally:
        os.close(ruleset_fd)


def _replace_beneath(root_fd: int, components: "tuple[str, ...]", temporary_name: str, *, noreplace: bool = False) -> None:
    """Rename temporary_name onto the destination in a parent directory opened afresh beneath the root.

    With noreplace the rename fails with FileExistsError instead of replacing an
    existing destination, so a new file appears complete or not at all.
    """
    parent_path = "/".join(components[:-1]) or "."
    final_name = components[-1]
    parent_fd = _open_beneath(root_fd, parent_path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC, 0)
    try:
        _before_replace(parent_fd)
        number = _syscall_numbers()[4]
        libc = ctypes.CDLL(None, use_errno=True)
        result = libc.syscall(
            number,
            parent_fd,
            ctypes.c_char_p(os.fsencode(temporary_name)),
            parent_fd,
            ctypes.c_char_p(os.fsencode(final_name)),
            _RENAME_NOREPLACE if noreplace else 0,
        )
        if result < 0:
            error = ctypes.get_errno()
            if noreplace and error == errno.EINVAL:
                # The filesystem cannot rename without replacing. A hard link
                # refuses an existing name just as atomically.
                os.link(temporary_name, final_name, src_dir_fd=parent_fd, dst_dir_fd=parent_fd, follow_symlinks=False)
                os.unlink(temporary_name, dir_fd=parent_fd)
                return
            raise OSError(error, os.strerror(error), final_name)
    finally:
        os.close(parent_fd)


def _before_replace(parent_fd: int) -> None:
    """Hook called with the freshly opened parent directory just before each rename."""


def _command_helper_source(cwd_path: str, argv: "list[str]") -> str:
    """Return the tiny exec helper used to establish kernel confinement before argv execution.

    Values enter the text only as ASCII Python literals, so they read back exactly
    and can never become code.
    """
    head = '''
import ctypes
import errno
import json
import os
import platform
import sys

SYSCALLS = {
    "aarch64": (437, 444, 445, 446, 276),
    "riscv64": (437, 444, 445, 446, 276),
    "x86_64": (437, 444, 445, 446, 316),
}
RESOLVE = 0x02 | 0x04 | 0x08
ALL_RIGHTS = 65535
IOCTL_DEV = 1 << 15
BASE_RIGHTS = ALL_RIGHTS & ~IOCTL_DEV
READ_EXECUTE = (1 << 0) | (1 << 2) | (1 << 3)
RULE_PATH_BENEATH = 1
RULESET_VERSION = 1
MIN_ABI = 3


class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


class RulesetAttr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("scoped", ctypes.c_uint64)]


class PathBeneath(ctypes.Structure):
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


libc = ctypes.CDLL(None, use_errno=True)
# A 32-bit userland on a 64-bit kernel reports the kernel's machine name.
numbers = SYSCALLS.get(platform.machine()) if sys.maxsize > 2 ** 32 else None
if numbers is None:
    raise RuntimeError("unsupported Linux syscall ABI")
root = int(os.environ["HALVO_SANDBOX_ROOT_FD"])


def last_error():
    error = ctypes.get_errno()
    return OSError(error, os.strerror(error))


def open_beneath(path):
    how = OpenHow(os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, 0, RESOLVE)
    fd = libc.syscall(
        numbers[0],
        ctypes.c_int(int(os.environ["HALVO_SANDBOX_ROOT_FD"])),
        ctypes.c_char_p(os.fsencode(path)),
        ctypes.byref(how),
        ctypes.sizeof(how),
    )
    if fd < 0:
        error = ctypes.get_errno()
        if error in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES):
            raise RuntimeError('''
    middle = ''')
        raise OSError(error, os.strerror(error))
    return fd


def add_rule(ruleset, parent_fd, rights):
    rule = PathBeneath(rights, parent_fd)
    if libc.syscall(numbers[2], ruleset, RULE_PATH_BENEATH, ctypes.byref(rule), 0) < 0:
        raise last_error()


def landlock(root_fd):
    abi = libc.syscall(numbers[1], None, 0, RULESET_VERSION)
    if abi < MIN_ABI:
        raise RuntimeError("platform cannot safely confine workspace writes (Landlock ABI 3 required)")
    handled = BASE_RIGHTS | (IOCTL_DEV if abi >= 5 else 0)
    attributes = RulesetAttr(handled, 0)
    ruleset = libc.syscall(numbers[1], ctypes.byref(attributes), ctypes.sizeof(attributes), 0)
    if ruleset < 0:
        raise last_error()
    try:
        add_rule(ruleset, root_fd, handled)
        filesystem_root = os.open("/", os.O_PATH | os.O_CLOEXEC)
        try:
            add_rule(ruleset, filesystem_root, READ_EXECUTE)
        finally:
            os.close(filesystem_root)
        if libc.prctl(38, 1, 0, 0, 0) < 0:
            raise last_error()
        if libc.syscall(numbers[3], ruleset, 0) < 0:
            raise last_error()
    finally:
        os.close(ruleset)


cwd = open_beneath('''
    tail = ''')
try:
    landlock(root)
    os.fchdir(cwd)
finally:
    os.close(cwd)

with open(int(os.environ["HALVO_SANDBOX_ENV_FD"]), encoding="utf-8") as stream:
    target_env = json.load(stream)
if not isinstance(target_env, dict) or not all(
    isinstance(key, str) and isinstance(value, str) for key, value in target_env.items()
):
    raise RuntimeError("target environment must be a string mapping")

# The command receives only its standard streams: the root descriptor closes at exec.
os.set_inheritable(root, False)
os.execvpe('''
    end = """, target_env)
"""
    return head + ascii(_OPENAT2_POLICY_ERROR) + middle + ascii(cwd_path) + tail + ascii(argv[0]) + ", " + ascii(argv) + end


def _error(exc: BaseException) -> "dict[str, Any]":
    """Return the error reply for an exception."""
    return {"ok": False, "status": "error", "error": f"{type(exc).__name__}: {exc}"}


def _validate_relative_path(path: Any) -> "tuple[str, ...]":
    """Split a workspace-relative path into components that stay strictly below the root."""
    if not isinstance(path, str) or not path.strip():
        raise ValueError("workspace path must be a non-empty string")
    if "\0" in path:
        raise ValueError("workspace path must not contain NUL")
    segments = path.split("/")
    if PurePosixPath(path).is_absolute() or ".." in segments:
        raise ValueError(f"path must remain below the workspace root: {path}")
    components = tuple(segment for segment in segments if segment not in ("", "."))
    if not components:
        raise ValueError(f"path must name a file below the workspace root: {path}")
    return components


def _validate_relative_components(components: Any) -> "tuple[str, ...]":
    """Check working-directory names that arrive already split."""
    if not isinstance(components, (tuple, list)) or not all(isinstance(item, str) for item in components):
        raise ValueError("cwd_components must be a sequence of strings")
    names = tuple(components)
    for name in names:
        if name in ("", ".", "..") or "/" in name or "\0" in name:
            raise ValueError("cwd_components must be validated workspace-relative names")
    return names


def _validate_positive_int(value: Any, name: str) -> int:
    """Return value when it is a positive int (bools and floats are refused)."""
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError(f"{name} must be a positive integer")
    return value


def _validate_timeout(value: Any) -> "float | None":
    """Return the deadline in seconds, or None when zero or less asks for none."""
    if value is None:
        return _DEFAULT_TIMEOUT
    if isinstance(value, bool):
        raise ValueError("timeout must be a number")
    seconds = float(value)
    if not math.isfinite(seconds):
        raise ValueError("timeout must be finite")
    if seconds <= 0:
        return None
    return seconds


def _directory_flags() -> int:
    """Return the flags that open a directory without following a link."""
    nofollow = getattr(os, "O_NOFOLLOW", None)
    directory = getattr(os, "O_DIRECTORY", None)
    supported = {getattr(function, "__name__", "") for function in getattr(os, "supports_dir_fd", ())}
    if nofollow is None or directory is None or not {"open", "stat", "mkdir", "unlink"} <= supported:
        raise ValueError("platform cannot safely confine workspace paths")
    return os.O_RDONLY | directory | nofollow


def _walk_directories(current_fd: int, components: "tuple[str, ...]", create_parents: bool) -> int:
    """Walk components one directory descriptor at a time; consume current_fd, return the last one."""
    try:
        for component in components:
            flags = _directory_flags()
            try:
                next_fd = os.open(component, flags, dir_fd=current_fd)
            except FileNotFoundError:
                if not create_parents:
                    raise
                os.mkdir(component, 0o700, dir_fd=current_fd)
                next_fd = os.open(component, flags, dir_fd=current_fd)
            except OSError as exc:
                if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise ValueError("symbolic links are not permitted in a workspace path") from exc
                raise
            os.close(current_fd)
            current_fd = next_fd
        return current_fd
    except Exception:
        os.close(current_fd)
        raise


def _open_directory_fd(root: Path, components: "tuple[str, ...]", *, create_parents: bool) -> int:
    """Open the directory reached by walking components from the root path."""
    try:
        root_fd = os.open(root, _directory_flags())
    except OSError as exc:
        raise ValueError(f"cannot open workspace root safely: {root}") from exc
    return _walk_directories(root_fd, components, create_parents)


def _open_directory_fd_from_root_fd(root_fd: int, components: "tuple[str, ...]", *, create_parents: bool) -> int:
    """Open the directory reached by walking components from root_fd, which stays open."""
    return _walk_directories(os.dup(root_fd), components, create_parents)


def _temporary_name(final_name: str) -> str:
    """Return a fresh temporary name beside final_name, within the 255-byte name limit."""
    suffix = ".halvo-skill-" + secrets.token_hex(8) + ".tmp"
    stem = final_name
    while len(os.fsencode(stem)) + len(suffix) + 1 > 255:
        stem = stem[:-1]
    return "." + stem + suffix


def _same_file(parent_fd: int, name: str, identity: "tuple[int, int] | None") -> bool:
    """Tell whether name in parent_fd is still the file with identity (device, inode)."""
    try:
        current = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
    except OSError:
        return False
    return identity is not None and (current.st_dev, current.st_ino) == identity


def _run_file_write(params: "dict[str, Any]", *, root_fd_override: "int | None" = None) -> "dict[str, Any]":
    """Write the request's bytes to one file beneath the workspace root.

    The content always goes to a fresh temporary in the destination's directory
    first; a rename then installs it whole, replacing the old file on overwrite
    and refusing any existing name otherwise, so the requested name never holds
    a partial file.
    """
    started = time.monotonic()
    components = _validate_relative_path(params["path"])
    max_bytes = _validate_positive_int(params["max_bytes"], "max_bytes")
    encoded = params["data_b64"]
    if not isinstance(encoded, str):
        raise ValueError("data must be base64 text")
    data = base64.b64decode(encoded, validate=True)
    if len(data) > max_bytes:
        raise ValueError(f"data exceeds the configured write limit of {max_bytes} bytes")

    if root_fd_override is None:
        root = Path(params["workspace_root"]).expanduser().resolve(strict=True)
        if not root.is_dir():
            raise ValueError(f"workspace root is not a directory: {params['workspace_root']}")
        root_fd = os.open(root, _directory_flags())
    else:
        root_fd = os.dup(root_fd_override)
    try:
        # Every later step works beneath this one root descriptor, so the root
        # path is resolved only once.
        parent_fd = _open_directory_fd_from_root_fd(root_fd, components[:-1], create_parents=True)
        try:
            return _write_in_directory(params, started, components, data, root_fd, parent_fd)
        finally:
            os.close(parent_fd)
    finally:
        os.close(root_fd)


def _write_in_directory(
    params: "dict[str, Any]",
    started: float,
    components: "tuple[str, ...]",
    data: bytes,
    root_fd: int,
    parent_fd: int,
) -> "dict[str, Any]":
    """Check the destination in parent_fd, write a temporary and move it into place."""
    final_name = components[-1]
    existed = False
    descriptor = -1
    temporary_name = None
    identity = None
    try:
        try:
            metadata = os.stat(final_name, dir_fd=parent_fd, follow_symlinks=False)
        except FileNotFoundError:
            metadata = None
        else:
            existed = True
        if metadata is not None:
            if stat.S_ISLNK(metadata.st_mode):
                raise ValueError("refusing to write through a symbolic-link destination")
            if stat.S_ISDIR(metadata.st_mode):
                raise IsADirectoryError(f"destination is a directory: {params['path']}")
            if not params["overwrite"]:
                raise FileExistsError(f"destination already exists: {params['path']}")
            if metadata.st_nlink > 1:
                raise ValueError("refusing to overwrite a multi-linked destination")
        nofollow = getattr(os, "O_NOFOLLOW", None)
        if nofollow is None:
            raise ValueError("platform cannot safely confine workspace writes")
        replacing = bool(params["overwrite"]) and existed

        # O_EXCL means the temporary is always a file this call created; O_NONBLOCK
        # keeps an open from ever waiting on a FIFO.
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | nofollow | os.O_NONBLOCK | os.O_CLOEXEC
        for _attempt in range(8):
            candidate = _temporary_name(final_name)
            try:
                descriptor = _open_beneath(root_fd, "/".join(components[:-1] + (candidate,)), flags, 0o600)
            except FileExistsError:
                continue
            temporary_name = candidate
            break
        else:
            raise FileExistsError("could not allocate an atomic workspace temporary")

        descriptor_stat = os.fstat(descriptor)
        identity = (descriptor_stat.st_dev, descriptor_stat.st_ino)
        if not stat.S_ISREG(descriptor_stat.st_mode):
            raise ValueError("destination is not a regular file")
        if descriptor_stat.st_nlink > 1:
            raise ValueError("refusing to write a multi-linked destination")
        if replacing:
            # The new content keeps the old permission bits but never a privilege bit.
            os.fchmod(descriptor, stat.S_IMODE(metadata.st_mode) & ~(stat.S_ISUID | stat.S_ISGID))

        stream = os.fdopen(descriptor, "wb")
        descriptor = -1
        with stream:
            written = stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())

        try:
            _replace_beneath(root_fd, components, temporary_name, noreplace=not replacing)
        except FileExistsError:
            if replacing:
                raise
            # The name appeared after the existence check: whoever made it keeps it.
            raise FileExistsError(f"destination already exists: {params['path']}") from None
        temporary_name = None
        os.fsync(parent_fd)
        return {
            "ok": True,
            "status": "success",
            "path": "/".join(components),
            "bytes_written": written,
            "overwritten": existed,
            "duration_ms": int((time.monotonic() - started) * 1000),
            "error": "",
        }
    except Exception:
        if descriptor >= 0:
            with contextlib.suppress(OSError):
                os.close(descriptor)
        # Remove the temporary only while its name is still the file this call created.
        if temporary_name is not None and _same_file(parent_fd, temporary_name, identity):
            with contextlib.suppress(OSError):
                os.unlink(temporary_name, dir_fd=parent_fd)
        raise


def run_file_write(params: "dict[str, Any]") -> "dict[str, Any]":
    """Run the confined write in the calling process, from the request's workspace root path."""
    return _run_file_write(params)


def _file_write_helper_source() -> str:
    """Return the script of the one-shot file-write helper process."""
    return """
import json
import os
import sys

root_fd = int(os.environ["HALVO_SANDBOX_ROOT_FD"])
source_fd = int(os.environ["HALVO_SANDBOX_SOURCE_FD"])
with open(source_fd, "r", encoding="utf-8") as stream:
    source = stream.read()
globals_ = {"__name__": "halvo_sandbox_primitive_runner", "__file__": "halvo_sandbox_primitive_runner.py"}
exec(compile(source, "halvo_sandbox_primitive_runner.py", "exec"), globals_)
try:
    request = json.load(sys.stdin)
    globals_["_install_landlock"](root_fd)
    response = globals_["_run_file_write"](request, root_fd_override=root_fd)
except BaseException as exc:
    response = globals_["_error"](exc)
print(json.dumps(response), flush=True)
"""


def _anonymous_file() -> Any:
    """Return a binary read-write file object that no directory can name.

    A memory file is out of reach of anything running in the workspace, even
    when the temporary directory lies inside it; the standard anonymous
    temporary file is the fallback where memory files are unavailable.
    """
    memfd_create = getattr(os, "memfd_create", None)
    if memfd_create is not None:
        try:
            return open(memfd_create("halvo-sandbox", os.MFD_CLOEXEC), "w+b")
        except OSError:
            pass
    return tempfile.TemporaryFile("w+b")


def _run_restricted_file_write(params: "dict[str, Any]") -> "dict[str, Any]":
    """Run the file write in a fresh helper interpreter that confines itself first."""
    root = Path(params["workspace_root"]).expanduser().resolve(strict=True)
    if not root.is_dir():
        raise ValueError(f"workspace root is not a directory: {params['workspace_root']}")
    root_fd = os.open(root, _directory_flags())
    try:
        source = _RUNNER_SOURCE
        if source is None:
            source = Path(__file__).read_text(encoding="utf-8")
        with _anonymous_file() as source_file:
            source_file.write(source.encode("utf-8"))
            source_file.flush()
            source_file.seek(0)
            process = _spawn_process(
                [sys.executable, "-I", "-S", "-c", _file_write_helper_source()],
                deadline=time.monotonic() + _DEFAULT_TIMEOUT,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env={},
                shell=False,
                start_new_session=True,
                pass_fds=(root_fd, source_file.fileno()),
                pass_fd_env={"HALVO_SANDBOX_ROOT_FD": 0, "HALVO_SANDBOX_SOURCE_FD": 1},
            )
            try:
                stdout, stderr = process.communicate(json.dumps(params).encode("utf-8"), timeout=_DEFAULT_TIMEOUT)
            except subprocess.TimeoutExpired:
                _kill_process_group(process, timeout=1.0)
                for pipe in (process.stdin, process.stdout, process.stderr):
                    if pipe is not None:
                        with contextlib.suppress(OSError):
                            pipe.close()
                return _error(TimeoutError("file-write helper exceeded its deadline"))
            except BaseException:
                # Whatever broke the exchange, the helper does not outlive it.
                _kill_process_group(process, timeout=1.0)
                raise
        if process.returncode != 0:
            detail = stderr.decode("utf-8", "replace").strip()
            return _error(RuntimeError(detail or f"file-write helper exited with code {process.returncode}"))
        try:
            response = json.loads(stdout.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as exc:
            raise ValueError("file-write helper returned malformed JSON") from exc
        if not isinstance(response, dict):
            raise ValueError("file-write helper response must be an object")
        return response
    finally:
        os.close(root_fd)


class _BoundedCapture:
    """Accumulate only a configured prefix of a process stream."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.chunks: "list[bytes]" = []
        self.captured = 0
        self.observed = 0
        self.truncated = False

    def append(self, chunk: bytes) -> None:
        room = max(0, self.limit - self.captured)
        self.observed += len(chunk)
        kept = chunk[:room]
        if kept:
            self.chunks.append(kept)
            self.captured += len(kept)
        if len(chunk) > room:
            self.truncated = True

    def value(self) -> bytes:
        return b"".join(self.chunks)


def _child_environment(inherited: "dict[str, str]", overrides: Any, allowlist: Any) -> "dict[str, str]":
    """Build a command's whole environment from allow-listed names and explicit overrides."""
    if not isinstance(overrides, dict) or not isinstance(allowlist, list):
        raise ValueError("env must be a mapping and env_allowlist must be a list")
    child_env: "dict[str, str]" = {}
    for name in allowlist:
        if not isinstance(name, str):
            raise ValueError("environment allowlist entries must be strings")
        if name in inherited:
            child_env[name] = inherited[name]
    for key, value in overrides.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise ValueError("environment keys and values must be strings")
        if not key or "\0" in key or "\0" in value:
            raise ValueError("environment keys and values must be non-empty strings without NUL")
        if not set(key) <= _ENV_KEY_CHARACTERS:
            raise ValueError(f"environment key contains unsupported characters: {key}")
        child_env[key] = value
    return child_env


def _remaining_timeout(deadline: "float | None") -> "float | None":
    """Return the budget left until deadline, never below zero; None for no deadline."""
    if deadline is None:
        return None
    return max(0.0, deadline - time.monotonic())


def _kill_process_group(process: "subprocess.Popen[bytes]", *, timeout: "float | None") -> bool:
    """SIGKILL the process's whole group, then reap it within timeout; True when reaped."""
    # Once reaped, the leader's pid may already name someone else's group.
    if process.returncode is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        except OSError:
            try:
                process.kill()
            except ProcessLookupError:
                pass
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.poll()
        return False
    return True


def _drain_streams(
    selector: selectors.BaseSelector, captures: "tuple[_BoundedCapture, _BoundedCapture]", *, deadline: float
) -> "tuple[bool, bool]":
    """Read what killed processes left in the pipes until end of file or deadline.

    Returns, per capture, whether its stream reached end of file.
    """
    while selector.get_map() and time.monotonic() < deadline:
        ready = selector.select(max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        for key, _events in ready:
            stream = key.fileobj
            if isinstance(stream, int):
                raise AssertionError("pipe registrations must hold stream objects")
            chunk = os.read(stream.fileno(), _CHUNK_SIZE)
            if chunk:
                key.data.append(chunk)
            else:
                selector.unregister(stream)
                close = getattr(stream, "close", None)
                if close is not None:
                    close()
    still_open = [key.data for key in selector.get_map().values()]
    return (
        not any(capture is captures[0] for capture in still_open),
        not any(capture is captures[1] for capture in still_open),
    )


def _after_popen(process: "subprocess.Popen[bytes]") -> None:
    """Hook called by the set-up thread with each new process, before the hand-over."""


def _spawn_process(argv: "list[str]", *, deadline: "float | None", **kwargs: Any) -> "subprocess.Popen[bytes]":
    """Start argv with Popen on a set-up thread and hand the process over by deadline.

    Exactly one side owns the process at every moment: the set-up thread until
    it publishes the process, the caller afterwards. A process the caller no
    longer waits for is killed with its group by the set-up thread. Descriptors
    in pass_fds reach the child as fresh duplicates whose numbers are announced
    in the child's environment under the names of pass_fd_env.
    """
    inherited_fds = tuple(kwargs.get("pass_fds", ()))
    pass_fd_env = kwargs.pop("pass_fd_env", None) or {}
    duplicates: "list[int]" = []
    try:
        for fd in inherited_fds:
            duplicates.append(os.dup(fd))
        owned_fds = tuple(duplicates)
        if inherited_fds:
            kwargs["pass_fds"] = owned_fds
            if isinstance(kwargs.get("env"), dict):
                env = dict(kwargs["env"])
                if pass_fd_env:
                    for name, index in pass_fd_env.items():
                        env[name] = str(owned_fds[index])
                else:
                    env["HALVO_SANDBOX_ROOT_FD"] = str(owned_fds[0])
                kwargs["env"] = env

        if deadline is not None and deadline <= time.monotonic():
            # Too late before anything started: no process is made only to be killed.
            raise subprocess.TimeoutExpired(argv, 0.0)

        condition = threading.Condition()
        state: "dict[str, Any]" = {"phase": "starting", "popen_returned": False, "process": None, "error": None}

        def launch() -> None:
            process = None
            try:
                try:
                    process = subprocess.Popen(argv, **kwargs)
                    with condition:
                        state["popen_returned"] = True
                        condition.notify_all()
                    _after_popen(process)
                    with condition:
                        if state["phase"] == "timeout":
                            state["phase"] = "launcher-cleanup"
                            condition.notify_all()
                        else:
                            state["process"] = process
                            state["phase"] = "ready"
                            condition.notify_all()
                            return
                    _kill_process_group(process, timeout=1.0)
                    for pipe in (process.stdout, process.stderr):
                        if pipe is not None:
                            pipe.close()
                    with condition:
                        state["phase"] = "cleaned"
                        condition.notify_all()
                except BaseException as exc:
                    try:
                        if process is not None:
                            with condition:
                                handed_to_caller = state["phase"] == "ready"
                                if not handed_to_caller:
                                    state["phase"] = "launcher-cleanup"
                            if not handed_to_caller:
                                _kill_process_group(process, timeout=1.0)
                    except BaseException:
                        # The launch's own failure is the one to report; a failed clean-up
                        # must not keep the caller from hearing of it.
                        pass
                    with condition:
                        state["error"] = exc
                        state["phase"] = "error"
                        condition.notify_all()
            finally:
                for fd in owned_fds:
                    with contextlib.suppress(OSError):
                        os.close(fd)

        thread = threading.Thread(target=launch, name="halvo-sandbox-process-setup", daemon=True)
        thread.start()
    except BaseException:
        # No set-up thread owns the duplicates yet.
        for fd in duplicates:
            with contextlib.suppress(OSError):
                os.close(fd)
        raise

    wait = _remaining_timeout(deadline)
    with condition:
        while state["phase"] == "starting":
            if wait is not None and wait <= 0.0:
                _expire_launch(condition, state, argv, wait)
            notified = condition.wait(_MAX_WAIT_SLICE if wait is None else min(wait, _MAX_WAIT_SLICE))
            if wait is not None and state["phase"] == "starting":
                left = _remaining_timeout(deadline)
                if not notified and left <= 0.0:
                    _expire_launch(condition, state, argv, wait)
                wait = left
        if state["phase"] == "error":
            raise state["error"]
        if state["phase"] != "ready":
            raise AssertionError(f"unexpected process hand-off phase: {state['phase']}")
        return state["process"]


def _expire_launch(condition: threading.Condition, state: "dict[str, Any]", argv: "list[str]", wait: float) -> None:
    """Give up on a launch (condition held): let the set-up thread clean up, then raise."""
    state["phase"] = "timeout"
    condition.notify_all()
    if state["popen_returned"]:
        cleanup_deadline = time.monotonic() + 1.0
        while state["phase"] not in ("error", "cleaned"):
            remaining = cleanup_deadline - time.monotonic()
            if remaining <= 0:
                break
            condition.wait(remaining)
    raise subprocess.TimeoutExpired(argv, wait)


def run_command(params: "dict[str, Any]") -> "dict[str, Any]":
    """Run an exact argument vector confined beneath the workspace root and report its outcome."""
    started = time.monotonic()
    argv = params["argv"]
    if not isinstance(argv, list) or not argv or not all(isinstance(item, str) for item in argv):
        raise ValueError("argv must be a non-empty sequence of strings")
    if any("\0" in item for item in argv):
        raise ValueError("argv must not contain NUL")
    root = Path(params["workspace_root"]).expanduser().resolve(strict=True)
    if not root.is_dir():
        raise ValueError(f"workspace root is not a directory: {params['workspace_root']}")
    cwd_path_components = _validate_relative_components(params.get("cwd_components") or ())
    if not Path("/proc/self/fd").is_dir():
        raise ValueError("platform cannot safely confine command working directories")
    child_env = _child_environment(dict(os.environ), params.get("env"), params.get("env_allowlist"))
    stdout = _BoundedCapture(_validate_positive_int(params["max_output_bytes"], "max_output_bytes"))
    stderr = _BoundedCapture(_validate_positive_int(params["max_output_bytes"], "max_output_bytes"))
    timeout = _validate_timeout(params.get("timeout"))
    deadline = None if timeout is None else started + timeout

    root_fd = os.open(root, _directory_flags())
    cwd_path = "/".join(cwd_path_components) or "."
    try:
        cwd_fd = _open_beneath(root_fd, cwd_path, _directory_flags() | os.O_CLOEXEC)
    except Exception:
        os.close(root_fd)
        raise
    cwd = f"/proc/self/fd/{cwd_fd}"
    process = None
    streams: "list[Any]" = []
    selector = None
    timed_out = False
    stdout_count_complete = True
    stderr_count_complete = True
    try:
        helper_source = _command_helper_source(cwd_path, argv)
        with _anonymous_file() as env_file:
            env_file.write(json.dumps(child_env).encode("utf-8"))
            env_file.flush()
            env_file.seek(0)
            process = _spawn_process(
                [sys.executable, "-I", "-S", "-c", helper_source],
                deadline=deadline,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                cwd=None,
                env={},
                shell=False,
                start_new_session=True,
                bufsize=0,
                pass_fds=(root_fd, env_file.fileno()),
                pass_fd_env={"HALVO_SANDBOX_ROOT_FD": 0, "HALVO_SANDBOX_ENV_FD": 1},
            )
        streams = [process.stdout, process.stderr]
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ, stdout)
        selector.register(process.stderr, selectors.EVENT_READ, stderr)

        while selector.get_map():
            wait = None if deadline is None else deadline - time.monotonic()
            if wait is not None and wait <= 0:
                timed_out = True
                break
            # An empty answer means the slice ran out; the next pass checks the deadline.
            events = selector.select(_MAX_WAIT_SLICE if wait is None else min(wait, _MAX_WAIT_SLICE))
            for key, _events in events:
                chunk = os.read(key.fileobj.fileno(), _CHUNK_SIZE)
                if chunk:
                    key.data.append(chunk)
                else:
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
        if not timed_out:
            try:
                _wait_in_slices(process, deadline)
            except subprocess.TimeoutExpired:
                timed_out = True
        if timed_out:
            _kill_process_group(process, timeout=_kill_budget(deadline))
            stdout_count_complete, stderr_count_complete = _drain_streams(
                selector, (stdout, stderr), deadline=time.monotonic() + 1.0
            )

        exit_code = process.returncode
        if timed_out:
            if exit_code is None:
                exit_code = -signal.SIGKILL
            status = "timeout"
            error = f"command exceeded timeout of {timeout} seconds"
        elif exit_code == 0:
            status = "success"
            error = ""
        else:
            status = "error"
            error = f"command exited with code {exit_code}"
        return {
            "ok": status == "success",
            "status": status,
            "exit_code": exit_code,
            "stdout_b64": base64.b64encode(stdout.value()).decode("ascii"),
            "stderr_b64": base64.b64encode(stderr.value()).decode("ascii"),
            "stdout_byte_count": stdout.observed,
            "stderr_byte_count": stderr.observed,
            "stdout_captured_byte_count": stdout.captured,
            "stderr_captured_byte_count": stderr.captured,
            "stdout_truncated": stdout.truncated,
            "stderr_truncated": stderr.truncated,
            "stdout_byte_count_complete": stdout_count_complete,
            "stderr_byte_count_complete": stderr_count_complete,
            "timed_out": timed_out,
            "cwd": cwd,
            "duration_ms": int((time.monotonic() - started) * 1000),
            "error": error,
        }
    finally:
        if process is not None and process.poll() is None:
            _kill_process_group(process, timeout=_kill_budget(deadline))
        for pipe in streams:
            pipe.close()
        if selector is not None:
            selector.close()
        os.close(cwd_fd)
        os.close(root_fd)


def _kill_budget(deadline: "float | None") -> float:
    """Return how long to reap a killed command: what is left of its deadline, or 1 second without one."""
    return 1.0 if deadline is None else _remaining_timeout(deadline)


def _wait_in_slices(process: "subprocess.Popen[bytes]", deadline: "float | None") -> None:
    """Reap process by deadline (raising TimeoutExpired after it), waiting in bounded slices."""
    while True:
        budget = _remaining_timeout(deadline)
        try:
            process.wait(timeout=_MAX_WAIT_SLICE if budget is None else min(budget, _MAX_WAIT_SLICE))
            return
        except subprocess.TimeoutExpired:
            if budget is not None and budget <= _MAX_WAIT_SLICE:
                raise


def run_primitive(params: "dict[str, Any]") -> "dict[str, Any]":
    """Carry out one primitive request and return its reply; every Exception becomes the error reply."""
    try:
        version = params.get("version")
        if not version == 1:
            raise ValueError(f"unsupported primitive protocol version: {version}")
        operation = params.get("operation")
        if operation == "file_write":
            return _run_restricted_file_write(params)
        if operation == "command":
            return run_command(params)
        raise ValueError(f"unsupported primitive operation: {operation}")
    except Exception as exc:
        return _error(exc)
