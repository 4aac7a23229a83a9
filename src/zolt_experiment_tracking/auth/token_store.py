"""Logins kept on this machine: the refresh token of each, by issuer and client id.

``zolt-tracking login`` saves a login here, ``init`` uses it when nothing else is
configured, ``logout`` removes it. Where the secret goes:

* into the keyring where the user's desktop keeps secrets, when the ``keyring``
  package is installed (``pip install 'zolt_experiment_tracking[keyring]'``) and
  finds a real backend (one of priority 1 or more: Secret Service, KWallet, macOS
  Keychain, Windows Credential Locker);
* otherwise into ``logins.json``, a file only the user can read (0600) in a folder
  only the user can enter (0700): ``$XDG_CONFIG_HOME/zolt_experiment_tracking``, or
  ``~/.config/zolt_experiment_tracking``.

``ZOLT_TRACKING_TOKEN_STORE`` chooses: ``auto`` (the default, as above), ``keyring``
(fail when no keyring backend is there) or ``file``.

``logins.json`` lists every login, the latest first, with what is not secret
(issuer, client id, endpoints, user name) and, for the file store, the refresh
token. It is replaced as a whole (a new file, then ``os.replace``), so a reader
sees the old or the new version and never half of one, and a crash while writing
leaves the old one in place.

Processes on one machine share a login and its refresh token, which the provider
may rotate on every use. They change the store, and refresh the token, one at a
time under an exclusive ``flock`` on ``logins.lock`` beside the file
(:meth:`TokenStore.lock`); a process refreshing takes the newest token from the
store first and writes the rotated one back before it lets go. Nothing here logs
or shows a secret.

Nothing in the store is opened through a symbolic link: a link in the place of the
folder, ``logins.json`` or ``logins.lock`` is refused with an error that names it,
as is a file or folder of another user's, and no mode is ever changed through a
link. ``login`` checks the store (:meth:`TokenStore.check_usable`) before the user
signs in, so a store that could not keep the login fails first.
"""

import contextlib
import errno
import fcntl
import json
import logging
import os
import stat
import threading
import time
import warnings

from zolt_experiment_tracking.exception import ExperimentTrackingException

logger = logging.getLogger(__name__)

ENV_TOKEN_STORE = "ZOLT_TRACKING_TOKEN_STORE"
ENV_XDG_CONFIG_HOME = "XDG_CONFIG_HOME"
STORE_CHOICES = ("auto", "keyring", "file")

APP_DIR = "zolt_experiment_tracking"
LOGINS_FILE = "logins.json"
LOCK_FILE = "logins.lock"
KEYRING_SERVICE = "zolt_experiment_tracking"
FORMAT = 1
# Longest wait for another process's hold on the store, in seconds: a refresh under
# the lock is bounded by its own HTTP time limits, far below this.
LOCK_TIMEOUT = 120.0
_LOCK_POLL = 0.05

FILE = "file"
KEYRING = "keyring"


class TokenStoreError(ExperimentTrackingException):
    """The store of logins cannot be read or written."""


# Opened without following a symbolic link at the last name, and not inherited.
_NOFOLLOW = os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
_FOLDER = "The login store's folder"
_FILE = "The login store"
_LOCK = "The login store's lock"


def _why(exc):
    return exc.strerror or type(exc).__name__


def _is_link(name, dir_fd=None):
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=dir_fd, follow_symlinks=False).st_mode)
    except OSError:
        return False


def _link_error(what, path):
    return TokenStoreError(what + " " + path + " is a symbolic link, which the store never follows: "
                           "remove the link and try again")


def _open_error(what, path, name, dir_fd, exc, verb):
    """The error of a failed open of ``name``: a link is named as one (O_NOFOLLOW
    reports it as ELOOP, or ENOTDIR with O_DIRECTORY)."""
    if _is_link(name, dir_fd):
        return _link_error(what, path)
    return TokenStoreError(what + " " + path + " cannot be " + verb + ": " + _why(exc))


def _check_file(fd, what, path):
    """Refuse an opened store file that is not a regular file of this user's, and
    make it the user's alone (on the descriptor)."""
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        raise TokenStoreError(what + " " + path + " is not a regular file")
    if info.st_uid != os.getuid():
        raise TokenStoreError(what + " " + path + " belongs to another user")
    # A file with other (hard) links keeps its mode: the change would reach those
    # names too. The next change of the store replaces it with a file of 0600.
    if stat.S_IMODE(info.st_mode) & 0o077 and info.st_nlink == 1:
        with contextlib.suppress(OSError):
            os.fchmod(fd, 0o600)


def config_dir():
    """The folder of the store: ``$XDG_CONFIG_HOME/zolt_experiment_tracking`` when
    that variable holds an absolute path, else ``~/.config/zolt_experiment_tracking``."""
    base = os.environ.get(ENV_XDG_CONFIG_HOME, "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, APP_DIR)


class StoredLogin:
    """What the store keeps about one login, besides its refresh token.

    ``issuer`` and ``client_id`` identify it; ``client_registered`` is True for a
    client id the user gave (it is needed again to log in again) and False for one
    the login registered dynamically. ``storage`` tells where the refresh token is:
    ``"file"`` or ``"keyring"``.
    """

    FIELDS = (
        "issuer",
        "client_id",
        "username",
        "token_endpoint",
        "userinfo_endpoint",
        "revocation_endpoint",
        "client_registered",
        "storage",
        "logged_in_at",
    )

    def __init__(self, issuer, client_id, username, token_endpoint, userinfo_endpoint=None,
                 revocation_endpoint=None, client_registered=False, storage=FILE, logged_in_at=None):
        self.issuer = issuer
        self.client_id = client_id
        self.username = username
        self.token_endpoint = token_endpoint
        self.userinfo_endpoint = userinfo_endpoint
        self.revocation_endpoint = revocation_endpoint
        self.client_registered = bool(client_registered)
        self.storage = storage
        self.logged_in_at = time.time() if logged_in_at is None else logged_in_at

    @property
    def key(self):
        return (self.issuer, self.client_id)

    def to_dict(self):
        return {name: getattr(self, name) for name in self.FIELDS}

    @classmethod
    def from_dict(cls, data):
        if not isinstance(data, dict):
            raise ValueError("an entry is not an object")
        for name in ("issuer", "client_id", "username", "token_endpoint"):
            if not isinstance(data.get(name), str):
                raise ValueError("an entry lacks " + name)
        if data.get("storage", FILE) not in (FILE, KEYRING):
            raise ValueError("an entry names an unknown storage")
        return cls(**{name: data[name] for name in cls.FIELDS if name in data})

    def login_command(self):
        """The command that logs this user in again."""
        command = "zolt-tracking login --issuer " + self.issuer
        if self.client_registered:
            command += " --client-id " + self.client_id
        return command

    def __repr__(self):
        return "<StoredLogin issuer=%r client_id=%r username=%r storage=%r>" % (
            self.issuer, self.client_id, self.username, self.storage)


def _keyring_backend(choice):
    """The keyring backend to keep secrets in, or None for the file."""
    if choice == FILE:
        return None
    try:
        with warnings.catch_warnings():
            # Importing the Secret Service backend may warn about the interpreter.
            warnings.simplefilter("ignore")
            import keyring

            backend = keyring.get_keyring()
            priority = backend.priority
    except ImportError:
        if choice == KEYRING:
            raise TokenStoreError(
                ENV_TOKEN_STORE + "=keyring, but the keyring package is not installed: "
                "pip install 'zolt_experiment_tracking[keyring]'"
            )
        return None
    except Exception as exc:  # a backend that fails while it is looked for
        logger.debug("No keyring backend: " + type(exc).__name__)
        backend, priority = None, 0
    if backend is None or not isinstance(priority, (int, float)) or priority < 1:
        if choice == KEYRING:
            raise TokenStoreError(
                ENV_TOKEN_STORE + "=keyring, but no keyring backend is available on this machine"
            )
        return None
    return backend


def _backend_name(backend):
    cls = type(backend)
    name = getattr(cls, "name", None)
    return name if isinstance(name, str) and name else cls.__module__ + "." + cls.__qualname__


class TokenStore:
    """The logins kept in ``directory`` (default: :func:`config_dir`).

    Reading needs no lock. Every change (:meth:`save`, :meth:`set_refresh_token`,
    :meth:`remove`) takes the store's lock itself; callers hold it across a refresh
    with :meth:`lock`, which one thread may enter again while it holds it.
    """

    def __init__(self, directory=None):
        self.directory = directory if directory is not None else config_dir()
        self.path = os.path.join(self.directory, LOGINS_FILE)
        self.lock_path = os.path.join(self.directory, LOCK_FILE)
        self._thread_lock = threading.RLock()
        self._depth = 0
        self._lock_fd = None
        self._backend = None
        self._backend_known = False

    def __repr__(self):
        return "<TokenStore %r>" % (self.path,)

    # -- where secrets go ---------------------------------------------------

    def _choice(self):
        choice = (os.environ.get(ENV_TOKEN_STORE) or "auto").strip().lower() or "auto"
        if choice not in STORE_CHOICES:
            raise TokenStoreError(ENV_TOKEN_STORE + " must be one of " + ", ".join(STORE_CHOICES))
        return choice

    def keyring_backend(self):
        """The keyring backend new logins go to, or None when they go to the file."""
        if not self._backend_known:
            self._backend = _keyring_backend(self._choice())
            self._backend_known = True
        return self._backend

    def _existing_keyring(self):
        """The keyring backend, for a login already kept there."""
        backend = self.keyring_backend() if self._choice() != FILE else None
        if backend is None:
            backend = _keyring_backend("auto")
        if backend is None:
            raise TokenStoreError(
                "The login's refresh token is kept in a keyring, but no keyring backend is available now"
            )
        return backend

    def describe(self, login):
        """Where the login's refresh token is kept, for messages."""
        if login.storage == KEYRING:
            try:
                return "the keyring (" + _backend_name(self._existing_keyring()) + ")"
            except TokenStoreError:
                return "the keyring"
        return "the file " + self.path

    # -- the lock -----------------------------------------------------------

    @contextlib.contextmanager
    def lock(self, timeout=LOCK_TIMEOUT):
        """Hold the store exclusively (across processes, and threads of this one)."""
        if not self._thread_lock.acquire(timeout=timeout):
            raise TokenStoreError("The login store " + self.path + " stayed busy for " + "%g" % timeout + " s")
        try:
            if self._depth == 0:
                self._lock_fd = self._acquire_file_lock(timeout)
            self._depth += 1
            try:
                yield self
            finally:
                self._depth -= 1
                if self._depth == 0:
                    fd, self._lock_fd = self._lock_fd, None
                    os.close(fd)  # closing the descriptor lets go of the flock
        finally:
            self._thread_lock.release()

    def _acquire_file_lock(self, timeout):
        with self._folder(create=True) as dir_fd:
            try:
                fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_NONBLOCK | _NOFOLLOW, 0o600, dir_fd=dir_fd)
            except OSError as exc:
                raise _open_error(_LOCK, self.lock_path, LOCK_FILE, dir_fd, exc, "taken") from None
        try:
            _check_file(fd, _LOCK, self.lock_path)
            deadline = time.monotonic() + timeout
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return fd
                except OSError as exc:
                    if exc.errno not in (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK):
                        raise TokenStoreError(
                            "The login store's lock " + self.lock_path + " cannot be taken: " + exc.strerror
                        ) from None
                if time.monotonic() >= deadline:
                    raise TokenStoreError(
                        "Another process has held the login store's lock " + self.lock_path
                        + " for more than %g s" % timeout
                    )
                time.sleep(_LOCK_POLL)
        except BaseException:
            os.close(fd)
            raise

    # -- the file -----------------------------------------------------------
    #
    # Every name in the store is opened without following a symbolic link: the
    # folder with O_DIRECTORY | O_NOFOLLOW, the file, the lock and the temporary
    # file with O_NOFOLLOW relative to the folder's descriptor. Modes are changed
    # on descriptors (fchmod) after fstat shows a file of this user's, so a link
    # never passes a change on to a file elsewhere, and a link is refused, naming
    # it, before anything is read or written through it.

    def _open_folder(self, create):
        """A descriptor of the store's folder, checked: a real folder (not a link)
        of this user's, which only the user can enter. Without ``create``, None when
        there is no folder yet."""
        if create:
            try:
                os.makedirs(os.path.dirname(self.directory), exist_ok=True)
                os.mkdir(self.directory, 0o700)
            except FileExistsError:
                pass  # there already, or a link: the open below tells
            except OSError as exc:
                raise TokenStoreError("The login store's folder " + self.directory + " cannot be made: "
                                      + _why(exc)) from None
        try:
            fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | _NOFOLLOW)
        except OSError as exc:
            if not create and isinstance(exc, FileNotFoundError) and not _is_link(self.directory):
                return None
            raise _open_error(_FOLDER, self.directory, self.directory, None, exc,
                              "made" if create else "opened") from None
        try:
            info = os.fstat(fd)
            if info.st_uid != os.getuid():
                raise TokenStoreError("The login store's folder " + self.directory + " belongs to another user")
            if stat.S_IMODE(info.st_mode) & 0o077:
                with contextlib.suppress(OSError):
                    os.fchmod(fd, 0o700)
        except BaseException:
            os.close(fd)
            raise
        return fd

    @contextlib.contextmanager
    def _folder(self, create):
        fd = self._open_folder(create)
        try:
            yield fd
        finally:
            if fd is not None:
                os.close(fd)

    def _read(self):
        """The file's logins, latest first, as (StoredLogin, refresh token or None)."""
        with self._folder(create=False) as dir_fd:
            if dir_fd is None:
                return []
            try:
                # O_NONBLOCK: a FIFO put in the file's place must not hang the open.
                fd = os.open(LOGINS_FILE, os.O_RDONLY | os.O_NONBLOCK | _NOFOLLOW, dir_fd=dir_fd)
            except FileNotFoundError:
                return []
            except OSError as exc:
                raise _open_error(_FILE, self.path, LOGINS_FILE, dir_fd, exc, "read") from None
        with os.fdopen(fd, "rb") as f:
            _check_file(f.fileno(), _FILE, self.path)
            try:
                raw = f.read()
            except OSError as exc:
                raise TokenStoreError("The login store " + self.path + " cannot be read: " + _why(exc)) from None
        try:
            data = json.loads(raw.decode("utf-8"))
            if not isinstance(data, dict) or not isinstance(data.get("logins"), list):
                raise ValueError("no list of logins")
            entries = []
            for item in data["logins"]:
                token = item.get("refresh_token") if isinstance(item, dict) else None
                entries.append((StoredLogin.from_dict({k: v for k, v in item.items() if k != "refresh_token"}),
                                token if isinstance(token, str) and token else None))
            return entries
        except ValueError:  # also UnicodeDecodeError and json's errors
            raise TokenStoreError(
                "The login store " + self.path + " is damaged; remove it and log in again"
            ) from None

    def _new_temp(self, dir_fd):
        """A new, empty temporary file in the folder: (its name, a descriptor)."""
        for _ in range(100):
            name = ".logins-" + os.urandom(6).hex() + ".tmp"
            try:
                # O_EXCL never opens what is there, a link included: another name then.
                return name, os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600, dir_fd=dir_fd)
            except FileExistsError:
                continue
            except OSError as exc:
                raise TokenStoreError("The login store " + self.path + " cannot be written: " + _why(exc)) from None
        raise TokenStoreError("The login store's folder " + self.directory + " has no free name for a new file")

    def _write(self, entries):
        """Replace the file with ``entries`` (called under the lock)."""
        items = []
        for login, token in entries:
            item = login.to_dict()
            if login.storage == FILE:
                item["refresh_token"] = token
            items.append(item)
        text = json.dumps({"format": FORMAT, "logins": items}, indent=2) + "\n"
        with self._folder(create=True) as dir_fd:
            if _is_link(LOGINS_FILE, dir_fd):
                raise _link_error(_FILE, self.path)
            temp = None
            try:
                temp, fd = self._new_temp(dir_fd)
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    os.fchmod(f.fileno(), 0o600)
                    f.write(text)
                    f.flush()
                    os.fsync(f.fileno())
                os.replace(temp, LOGINS_FILE, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            except BaseException as exc:
                if temp is not None:
                    with contextlib.suppress(OSError):
                        os.unlink(temp, dir_fd=dir_fd)
                if isinstance(exc, OSError):
                    raise TokenStoreError("The login store " + self.path + " cannot be written: "
                                          + _why(exc)) from None
                raise
            with contextlib.suppress(OSError):
                os.fsync(dir_fd)

    def check_usable(self):
        """Raise :class:`TokenStoreError` when a new login could not be kept: a link
        in the store, a file or folder of another user's, a damaged file, a folder
        that takes no new file, no keyring where one is required. ``login`` calls it
        before the user signs in, so such a store fails before a refresh token exists
        that would then be lost."""
        self.keyring_backend()
        with self.lock():
            self._read()
            with self._folder(create=True) as dir_fd:
                name, fd = self._new_temp(dir_fd)
                os.close(fd)
                with contextlib.suppress(OSError):
                    os.unlink(name, dir_fd=dir_fd)

    # -- logins -------------------------------------------------------------

    def logins(self):
        """Every login kept, the latest first."""
        return [login for login, _ in self._read()]

    def default(self):
        """The login that ``init`` uses: the latest one, or None."""
        logins = self.logins()
        return logins[0] if logins else None

    def find(self, issuer, client_id=None):
        """The login of ``issuer`` (and ``client_id`` when given), the latest first, or None."""
        for login in self.logins():
            if login.issuer == issuer and (client_id is None or login.client_id == client_id):
                return login
        return None

    def refresh_token(self, login):
        """The refresh token kept for ``login``, or None when the login is gone."""
        for stored, token in self._read():
            if stored.key == login.key:
                if stored.storage == KEYRING:
                    return self._keyring_get(stored)
                return token
        return None

    def save(self, login, refresh_token):
        """Keep ``login`` with its refresh token as the latest login (replacing an
        earlier one of the same issuer and client id). Returns the login as kept:
        its ``storage`` tells where the token went."""
        if not isinstance(refresh_token, str) or not refresh_token:
            raise ValueError("refresh_token must be a non-empty str")
        with self.lock():
            backend = self.keyring_backend()
            storage = FILE
            if backend is not None:
                try:
                    self._keyring_call(backend.set_password, KEYRING_SERVICE, self._keyring_user(login), refresh_token)
                    storage = KEYRING
                except TokenStoreError as exc:
                    if self._choice() == KEYRING:
                        raise
                    logger.warning(str(exc) + "; keeping the login in " + self.path + " instead")
            kept = StoredLogin(**dict(login.to_dict(), storage=storage))
            entries = [(kept, refresh_token)]
            earlier = None
            for stored, token in self._read():
                if stored.key == kept.key:
                    earlier = stored
                else:
                    entries.append((stored, token))
            self._write(entries)
            if earlier is not None and earlier.storage == KEYRING and storage == FILE:
                self._keyring_forget(earlier)
            return kept

    def set_refresh_token(self, login, refresh_token):
        """Replace the refresh token of ``login`` (after a rotation). Returns False,
        and keeps nothing, when the login is no longer in the store (logged out)."""
        with self.lock():
            entries = self._read()
            for index, (stored, _) in enumerate(entries):
                if stored.key == login.key:
                    if stored.storage == KEYRING:
                        self._keyring_set(stored, refresh_token)
                    else:
                        entries[index] = (stored, refresh_token)
                        self._write(entries)
                    return True
            return False

    def remove(self, login):
        """Forget ``login`` and its refresh token. Returns False when it was not kept."""
        with self.lock():
            entries = self._read()
            rest = [(stored, token) for stored, token in entries if stored.key != login.key]
            if len(rest) == len(entries):
                return False
            self._write(rest)
            for stored, _ in entries:
                if stored.key == login.key and stored.storage == KEYRING:
                    self._keyring_forget(stored)
            return True

    # -- the keyring --------------------------------------------------------

    @staticmethod
    def _keyring_user(login):
        return login.issuer + " " + login.client_id

    @staticmethod
    def _keyring_call(function, *args):
        try:
            return function(*args)
        except Exception as exc:  # the backend's own errors: locked, D-Bus, refused
            raise TokenStoreError("The keyring refused the login's refresh token (" + type(exc).__name__ + ")") from None

    def _keyring_get(self, login):
        backend = self._existing_keyring()
        return self._keyring_call(backend.get_password, KEYRING_SERVICE, self._keyring_user(login)) or None

    def _keyring_set(self, login, refresh_token):
        backend = self._existing_keyring()
        self._keyring_call(backend.set_password, KEYRING_SERVICE, self._keyring_user(login), refresh_token)

    def _keyring_forget(self, login):
        try:
            backend = self._existing_keyring()
            self._keyring_call(backend.delete_password, KEYRING_SERVICE, self._keyring_user(login))
        except TokenStoreError as exc:
            logger.debug("Removing a login from the keyring: " + str(exc))
