"""Plain Python twins of the native modules, with the same names and signatures.

The native modules must be indistinguishable from these: same results, same
exceptions with the same messages, same signatures.
"""
import os
import pprint

ANON_USER = "anonymous"
ENV_LOGNAME = "LOGNAME"


class User:
    """Represents a user of this system.

    A User instance is created on hydration, and remains alive for the lifetime of the application.
    """

    def __init__(self, username: str) -> None:
        if username is not None and type(username) is not str:
            raise TypeError(
                "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                % ("username", "str", type(username).__name__)
            )
        self.username = username
        self._set_name(username)
        self.active_iteration_stack = []
        self.active_experiment = None
        self.active_project = None

    def _set_name(self, username):
        parts = self.username.split("@")[0].split(".")
        first_name = parts[0]
        last_name = parts[-1] if len(parts) > 1 else ""
        self.name = f"{first_name} {last_name}".strip().title()

    @staticmethod
    def create_terminal_user():
        return User(os.getenv(ENV_LOGNAME, ANON_USER))


class BaseEntityPrinter:
    """
    Provides functionalities to print attributes of a given class in a pretty-print format.
    """

    def __init__(self):
        super().__init__()
        self.printer = pprint.PrettyPrinter()

    def to_string(self, obj):
        if isinstance(obj, BaseEntity):
            return f"<{type(obj).__name__}: {self._entity_to_string(obj)}>"
        return self.printer.pformat(obj)

    def _entity_to_string(self, entity):
        return ", ".join([f"{key}={self.to_string(value)}" for key, value in entity])


class property_and_nodump(property):
    """
    A marker class extending capabilities of the 'property' decorator class to skip printing specific attributes.
    """


class BaseEntity:
    def __init__(self, name, description):
        self.__name = name
        self.__description = description

    @property
    def name(self):
        return self.__name

    @property_and_nodump
    def description(self):
        return self.__description

    def __repr__(self):
        return BaseEntityPrinter().to_string(self)

    def __iter__(self):
        for prop in self._properties():
            yield prop, self.__getattribute__(prop)

    @classmethod
    def _properties(cls):
        own = [key for key in cls.__dict__.keys() if is_valid_property(getattr(cls, key))]
        base = [key for key in cls.__base__.__dict__.keys() if is_valid_property(getattr(cls, key))]
        return sorted(own + base)


def is_valid_property(attribute):
    return isinstance(attribute, property) and not isinstance(attribute, property_and_nodump)
