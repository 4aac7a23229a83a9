import pytest


@pytest.mark.parametrize(
    "login,display",
    [
        ("alpha.beta", "Alpha Beta"),
        ("alpha.beta@example.com", "Alpha Beta"),
        ("alpha.beta@corp@example.com", "Alpha Beta"),
        ("alpha.gamma.beta", "Alpha Beta"),
        ("ALPHA.BETA", "Alpha Beta"),
        ("alpha", "Alpha"),
        ("alpha_beta", "Alpha_Beta"),
        ("alpha-beta", "Alpha-Beta"),
        (".alpha", "Alpha"),
        ("alpha.", "Alpha"),
        ("alpha..beta", "Alpha Beta"),
        ("alpha2.beta", "Alpha2 Beta"),
        ("o'neil.x", "O'Neil X"),
        ("", ""),
        ("@example.com", ""),
        ("élodie.ŝmith", "Élodie Ŝmith"),
    ],
)
def test_display_name(user_mod, login, display):
    user = user_mod.User(login)
    assert user.username is login
    assert user.name == display
    assert (user.active_iteration_stack, user.active_experiment, user.active_project) == ([], None, None)


def test_attributes_in_order_and_stacks_not_shared(user_mod):
    a, b = user_mod.User("a"), user_mod.User("b")
    assert list(vars(a)) == ["username", "name", "active_iteration_stack", "active_experiment", "active_project"]
    assert a.active_iteration_stack is not b.active_iteration_stack


def test_set_name_derives_again_after_username_changes(user_mod):
    user = user_mod.User("alpha.beta")
    user.username = "gamma.delta"
    assert user._set_name("ignored") is None
    assert user.name == "Gamma Delta"


@pytest.mark.parametrize("env,expected", [(None, ("anonymous", "Anonymous")), ("ada.lovelace", ("ada.lovelace", "Ada Lovelace"))])
def test_terminal_user(user_mod, monkeypatch, env, expected):
    if env is None:
        monkeypatch.delenv("LOGNAME", raising=False)
    else:
        monkeypatch.setenv("LOGNAME", env)
    for user in (user_mod.User.create_terminal_user(), user_mod.User("x").create_terminal_user()):
        assert type(user) is user_mod.User
        assert (user.username, user.name) == expected


def test_none_login_fails_in_name_derivation(user_mod):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'split'"):
        user_mod.User(None)


class Login(str):
    def split(self, sep=None, maxsplit=-1):
        return [Login(part.upper()) for part in str.split(self, sep, maxsplit)]


@pytest.mark.parametrize("login", [Login("ada.b.lovelace@x"), Login("solo"), Login("")])
def test_name_of_str_subclass_goes_through_its_split(user_mod, twins, login):
    native, twin = user_mod.User("x"), twins.User("x")
    native.username = twin.username = login
    native._set_name(None)
    twin._set_name(None)
    assert native.name == twin.name
