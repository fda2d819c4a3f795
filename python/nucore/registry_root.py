"""The registry root of a sender or a receiver, checked before the first packet.

The library keeps a device's templates in files under the root and treats
every file error as "no file": a root it cannot write would let a sender
restart from nothing without a word, and a root shared by a sender and a
receiver would mix their state under the same file names. So the root is
created, a file is written there to prove it can be, and the root is marked
with its role in the file ``nucore-role`` ("sender" or "receiver"); a root
marked for the other role is refused. The nucore tool keeps the same mark,
so a tool and a Python host refuse each other's roots too.
"""

from __future__ import annotations

import os

from .errors import NucoreError

ROLE_FILE = "nucore-role"
SENDER = "sender"
RECEIVER = "receiver"


class RegistryRootError(NucoreError, OSError):
    """A registry root cannot be used: not creatable, not writable, or the other role's."""

    def __init__(self, root: str, problem: str) -> None:
        self.root = root
        self.problem = problem
        super().__init__(f"registry root {root}: {problem}")


def _write_new(path: str, text: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        data = text.encode("utf-8")
        while data:
            data = data[os.write(fd, data):]
    except BaseException:
        os.close(fd)
        os.unlink(path)
        raise
    os.close(fd)


def prepare_registry_root(root: str, role: str) -> None:
    """Creates root with its parents, proves it writable and marks it with role.

    Raises RegistryRootError naming the root and the problem.
    """
    if role not in (SENDER, RECEIVER):
        raise ValueError(f"role must be {SENDER!r} or {RECEIVER!r}, not {role!r}")
    if not root:
        raise RegistryRootError(root, "the name is empty")
    try:
        os.makedirs(root, exist_ok=True)
    except OSError as exc:
        raise RegistryRootError(root, f"cannot create it as a directory: {exc.strerror}") from exc
    if not os.path.isdir(root):
        raise RegistryRootError(root, "cannot create it as a directory: it is a file")
    probe = os.path.join(root, f".nucore-probe-{os.getpid()}")
    try:
        _write_new(probe, "")
        os.unlink(probe)
    except OSError as exc:
        raise RegistryRootError(root, f"cannot write in it: {exc.strerror}") from exc

    marker = os.path.join(root, ROLE_FILE)
    other = RECEIVER if role == SENDER else SENDER
    for _ in range(2):
        try:
            with open(marker, encoding="utf-8", errors="replace") as file:
                found = file.read().strip()
        except FileNotFoundError:
            try:
                _write_new(marker, role + "\n")
                return
            except FileExistsError:
                continue  # another process marked it meanwhile: read what it wrote
            except OSError as exc:
                raise RegistryRootError(root, f"cannot write its {ROLE_FILE}: "
                                              f"{exc.strerror}") from exc
        except OSError as exc:
            raise RegistryRootError(root, f"cannot read its {ROLE_FILE}: {exc.strerror}") from exc
        if found == role:
            return
        if found == other:
            raise RegistryRootError(root, f"it holds a {other}'s state ({ROLE_FILE} says "
                                          f"\"{other}\"); a {role} needs a registry root of its own")
        raise RegistryRootError(root, f"its {ROLE_FILE} file names no role (\"{found}\"; expected "
                                      f"\"sender\" or \"receiver\")")
    raise RegistryRootError(root, f"its {ROLE_FILE} file cannot be read")
