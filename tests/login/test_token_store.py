"""The store of logins kept on the machine: where it lives, who may read it, how it
is replaced, the keyring, the lock, and the links and other users' files it refuses."""

import errno
import json
import os
import pathlib
import stat
import subprocess
import sys

import pytest
import requests

from zolt_experiment_tracking.auth import token_store
from zolt_experiment_tracking.auth.token_store import StoredLogin, TokenStore, TokenStoreError, config_dir
from zolt_experiment_tracking.config import check_auth_env_configs


def sample(issuer="https://login.example.com", client_id="cli", username="ada"):
    return StoredLogin(issuer=issuer, client_id=client_id, username=username, token_endpoint=issuer + "/token")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("xdg,expected", [
    ("{tmp}/xdg", "{tmp}/xdg/zolt_experiment_tracking"),
    ("relative/xdg", "{tmp}/home/.config/zolt_experiment_tracking"),  # XDG: only absolute paths count
    ("", "{tmp}/home/.config/zolt_experiment_tracking"),
    (None, "{tmp}/home/.config/zolt_experiment_tracking"),
])
def test_location(tmp_path, monkeypatch, xdg, expected):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    if xdg is None:
        monkeypatch.delenv("XDG_CONFIG_HOME")
    else:
        monkeypatch.setenv("XDG_CONFIG_HOME", xdg.format(tmp=tmp_path))
    assert config_dir() == expected.format(tmp=tmp_path)


def test_only_the_user_can_read_it_whatever_the_umask():
    store = TokenStore()
    old = os.umask(0)
    try:
        store.save(sample(), "rt-1")
    finally:
        os.umask(old)
    assert (mode(store.directory), mode(store.path), mode(store.lock_path)) == (0o700, 0o600, 0o600)
    with open(store.path) as f:
        assert json.load(f)["logins"][0]["refresh_token"] == "rt-1"


def test_loose_permissions_are_tightened():
    store = TokenStore()
    store.save(sample(), "rt-1")
    os.chmod(store.directory, 0o755)
    os.chmod(store.path, 0o644)
    assert store.logins()[0].username == "ada"
    assert mode(store.path) == 0o600
    store.save(sample(), "rt-2")
    assert mode(store.directory) == 0o700


def test_each_change_replaces_the_file_whole(monkeypatch):
    store = TokenStore()
    store.save(sample(), "rt-1")
    replaced = []
    real_replace = os.replace

    def replace(src, dst, *, src_dir_fd=None, dst_dir_fd=None):
        # Within the folder as opened (by its descriptor), not through its path again.
        folder = os.fstat(src_dir_fd).st_ino == os.stat(store.directory).st_ino and src_dir_fd == dst_dir_fd
        src_mode = stat.S_IMODE(os.stat(src, dir_fd=src_dir_fd).st_mode)
        replaced.append((folder, os.path.basename(src) == src, dst, src_mode))
        real_replace(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)

    monkeypatch.setattr(os, "replace", replace)
    before = os.stat(store.path).st_ino
    assert store.set_refresh_token(sample(), "rt-2") is True
    assert replaced == [(True, True, "logins.json", 0o600)]
    assert os.stat(store.path).st_ino != before  # a new file, not the old one rewritten
    assert sorted(os.listdir(store.directory)) == ["logins.json", "logins.lock"]

    # A write that fails midway leaves the previous file as it was, and no temp file.
    def full_disk(fd):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(token_store.os, "fsync", full_disk)
    with pytest.raises(TokenStoreError, match="^The login store .* cannot be written: No space left on device$"):
        store.set_refresh_token(sample(), "rt-3")
    assert store.refresh_token(sample()) == "rt-2"
    assert sorted(os.listdir(store.directory)) == ["logins.json", "logins.lock"]


def test_logins_are_kept_by_issuer_and_client_id():
    store = TokenStore()
    a, b, a_other = sample(), sample("https://id.example.org"), sample(client_id="other")
    for login, token in ((a, "rt-a"), (b, "rt-b"), (a_other, "rt-a-other")):
        store.save(login, token)
    assert [x.key for x in store.logins()] == [a_other.key, b.key, a.key]  # the latest first
    assert store.default().key == a_other.key
    assert store.find(a.issuer).key == a_other.key and store.find(a.issuer, "cli").key == a.key
    assert [store.refresh_token(x) for x in (a, b, a_other)] == ["rt-a", "rt-b", "rt-a-other"]

    store.save(sample(username="ada2"), "rt-a2")  # a new login of the same issuer and client
    assert [x.key for x in store.logins()] == [a.key, a_other.key, b.key]
    assert (store.default().username, store.refresh_token(a)) == ("ada2", "rt-a2")

    assert store.remove(a) is True and store.remove(a) is False
    # A rotation after a logout does not bring the login back.
    assert store.set_refresh_token(a, "rt-late") is False
    assert store.find(a.issuer, "cli") is None and store.refresh_token(a) is None


def test_a_damaged_store_fails_clearly():
    store = TokenStore()
    os.makedirs(store.directory, mode=0o700)
    with open(store.path, "w") as f:
        f.write('{"logins": [{"issuer": ')
    message = "The login store %s is damaged; remove it and log in again" % store.path
    with pytest.raises(TokenStoreError) as info:
        store.logins()
    assert str(info.value) == message
    # A start does not go on without a login because of it.
    with pytest.raises(TokenStoreError) as info:
        check_auth_env_configs()
    assert str(info.value) == message


# -- the keyring -----------------------------------------------------------------


@pytest.fixture
def test_keyring(tmp_path, monkeypatch):
    """The keyring package's backend is the tests' file-backed one while the test runs."""
    keyring = pytest.importorskip("keyring")
    from file_keyring import FileKeyring

    path = tmp_path / "keyring.json"
    monkeypatch.setenv("TEST_KEYRING_FILE", str(path))
    before = keyring.get_keyring()
    keyring.set_keyring(FileKeyring())
    yield path
    keyring.set_keyring(before)


def keyring_content(path):
    return json.loads(path.read_text()) if path.exists() else {}


@pytest.mark.parametrize("choice,locked,storage", [
    (None, False, "keyring"),
    ("file", False, "file"),
    (None, True, "file"),  # a keyring that refuses: the file, with a warning
    ("keyring", True, "Refused"),
])
def test_secrets_go_to_a_keyring_when_there_is_one(test_keyring, monkeypatch, caplog, choice, locked, storage):
    if choice is not None:
        monkeypatch.setenv("ZOLT_TRACKING_TOKEN_STORE", choice)
    if locked:
        monkeypatch.setenv("TEST_KEYRING_LOCKED", "1")
    store = TokenStore()
    if storage == "Refused":
        with pytest.raises(TokenStoreError, match=r"^The keyring refused the login's refresh token \(KeyringLocked\)$"):
            store.save(sample(), "rt-1")
        assert store.logins() == []
        return

    kept = store.save(sample(), "rt-1")

    assert kept.storage == storage and store.logins()[0].storage == storage
    with open(store.path) as f:
        in_file = "refresh_token" in json.load(f)["logins"][0]
    assert in_file == (storage == "file")
    assert ("rt-1" in keyring_content(test_keyring).values()) == (storage == "keyring")
    assert ("keeping the login in " + store.path + " instead" in caplog.text) == locked
    monkeypatch.delenv("TEST_KEYRING_LOCKED", raising=False)
    assert store.set_refresh_token(kept, "rt-2") and store.refresh_token(kept) == "rt-2"
    assert store.remove(kept) and keyring_content(test_keyring) == {}


@pytest.mark.parametrize("choice,message", [
    ("keyring", "ZOLT_TRACKING_TOKEN_STORE=keyring, but no keyring backend is available on this machine"),
    ("vault", "ZOLT_TRACKING_TOKEN_STORE must be one of auto, keyring, file"),
])
def test_wrong_keyring_choices(monkeypatch, choice, message):
    pytest.importorskip("keyring")  # its backend here is the failing one
    monkeypatch.setenv("ZOLT_TRACKING_TOKEN_STORE", choice)
    with pytest.raises(TokenStoreError) as info:
        TokenStore().save(sample(), "rt-1")
    assert str(info.value) == message


# -- the lock --------------------------------------------------------------------


def test_a_held_lock_makes_others_wait_then_fail():
    store = TokenStore()
    store.save(sample(), "rt-1")
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import fcntl, os, sys\n"
         "fd = os.open(sys.argv[1], os.O_RDWR)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n",
         store.lock_path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(TokenStoreError, match="^Another process has held the login store's lock .* for more "
                                                  "than 0.3 s$"):
            with store.lock(timeout=0.3):
                pass
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    with store.lock(timeout=30):
        with store.lock():  # the holder may enter again
            assert store.set_refresh_token(sample(), "rt-2")


# -- links and other users' files ------------------------------------------------


USERS_STORE = json.dumps({"format": 1, "logins": [dict(sample().to_dict(), refresh_token="rt-user")]})


def put(path, text, file_mode=0o644):
    path.write_text(text)
    os.chmod(str(path), file_mode)
    return str(path)


def link_file_to_users_file(store, elsewhere):
    target = put(elsewhere / "my-logins.json", USERS_STORE)  # a copy the user keeps, readable by others
    os.symlink(target, store.path)
    return store.path, "The login store", [target]


def link_file_to_unrelated_file(store, elsewhere):
    target = put(elsewhere / "notes.txt", "not a store\n")
    os.symlink(target, store.path)
    return store.path, "The login store", [target]


def dangling_file_link(store, elsewhere):
    os.symlink(str(elsewhere / "new-logins.json"), store.path)
    return store.path, "The login store", [str(elsewhere / "new-logins.json")]


def link_folder_to_shared_folder(store, elsewhere):
    shared = elsewhere / "shared"
    shared.mkdir()
    os.chmod(str(shared), 0o775)
    put(shared / "team.txt", "the team's\n")
    os.rmdir(store.directory)
    os.symlink(str(shared), store.directory)
    return store.directory, "The login store's folder", [str(shared), str(shared / "team.txt")]


def dangling_lock_link(store, elsewhere):
    os.symlink(str(elsewhere / "made.lock"), store.lock_path)
    return store.lock_path, "The login store's lock", [str(elsewhere / "made.lock")]


def real_lock_link(store, elsewhere):
    target = put(elsewhere / "some.lock", "kept\n")
    os.symlink(target, store.lock_path)
    return store.lock_path, "The login store's lock", [target]


def file_of_another_user(store, elsewhere):
    if os.getuid() != 0:
        pytest.skip("giving a file to another user needs root")
    put(pathlib.Path(store.path), USERS_STORE)
    os.chown(store.path, 4321, 4321)
    return store.path, "The login store", [store.path]


def snapshot(path):
    """What a change through a link would alter: mode, owner, content (a folder's
    names); None for no file at all."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISDIR(info.st_mode):
        return stat.S_IMODE(info.st_mode), info.st_uid, sorted(os.listdir(path))
    with open(path, "rb") as f:
        return stat.S_IMODE(info.st_mode), info.st_uid, f.read()


@pytest.mark.parametrize("make", [
    link_file_to_users_file,
    link_file_to_unrelated_file,
    dangling_file_link,
    link_folder_to_shared_folder,
    dangling_lock_link,
    real_lock_link,
    file_of_another_user,
], ids=lambda make: make.__name__)
def test_links_and_other_users_files_are_refused_before_any_sign_in(tmp_path, monkeypatch, cli, make):
    store = TokenStore()
    os.makedirs(store.directory, mode=0o700)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    named, what, targets = make(store, elsewhere)
    before = [snapshot(t) for t in targets]
    reason = " belongs to another user" if make is file_of_another_user else \
        " is a symbolic link, which the store never follows: remove the link and try again"
    message = what + " " + named + reason

    sent = []
    monkeypatch.setattr(requests.Session, "send", lambda session, request, **kw: sent.append(request.url))
    # With --client-id the login reads nothing of the store before it turns to the provider.
    result = cli("login", "--issuer", "https://login.example.com", "--client-id", "cli", "--device")
    assert (result.code, result.out, result.err) == (1, "", message + "\n")
    assert sent == []  # the provider was never asked: no sign-in began

    for change in (store.check_usable, lambda: store.save(sample(), "rt-new")):
        with pytest.raises(TokenStoreError) as info:
            change()
        assert str(info.value) == message
    assert [snapshot(t) for t in targets] == before  # nothing made, changed or re-moded through it


def test_a_usable_store_is_checked_without_a_trace():
    store = TokenStore()
    old = os.umask(0o022)
    try:
        store.check_usable()
    finally:
        os.umask(old)
    assert (mode(store.directory), sorted(os.listdir(store.directory))) == (0o700, ["logins.lock"])
    store.save(sample(), "rt-1")
    store.check_usable()
    assert store.refresh_token(sample()) == "rt-1"
    assert sorted(os.listdir(store.directory)) == ["logins.json", "logins.lock"]


def test_a_hard_linked_file_keeps_the_mode_of_its_other_name(tmp_path):
    store = TokenStore()
    store.save(sample(), "rt-1")
    other = str(tmp_path / "backup.json")
    os.link(store.path, other)
    os.chmod(other, 0o644)
    assert store.refresh_token(sample()) == "rt-1"
    assert mode(other) == 0o644  # not changed through the shared inode
    store.set_refresh_token(sample(), "rt-2")  # the new file is the store's alone
    assert (mode(store.path), mode(other), os.stat(store.path).st_nlink) == (0o600, 0o644, 1)
