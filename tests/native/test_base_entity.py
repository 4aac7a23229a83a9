"""Entity enumeration and printing, checked on class hierarchies built the same
way on the native module and on its Python twin."""
import pytest


def hierarchy(m):
    class Sample(m.BaseEntity):
        @property
        def zeta(self):
            return 3

        @property
        def alpha(self):
            return m.BaseEntity("root", "hidden")

    class Grandchild(Sample):
        pass

    class Redescribed(m.BaseEntity):
        @property
        def description(self):
            return "shown"

    class Nameless(m.BaseEntity):
        name = m.property_and_nodump(lambda self: "x")

    class Listing(m.BaseEntity):
        @property
        def children(self):
            return [m.BaseEntity("c%d" % i, None) for i in range(3)] + ["long text " * 10, {"b": 1, "a": None}]

    class Failing(m.BaseEntity):
        @property
        def broken(self):
            raise RuntimeError("getter failed")

        @property
        def aaa(self):
            return "it's"

    class Triples(m.BaseEntity):
        def __iter__(self):
            yield ("a", 1, 2)

    class Scalars(m.BaseEntity):
        def __iter__(self):
            yield 5

    class Attrs(m.BaseEntity):
        def __init__(self, name):
            super().__init__(name, None)
            self.client = object()
            self.experiment_id = "7"

        def method(self):
            return 1

    return dict(
        bare=m.BaseEntity("N", "D"),
        none_name=m.BaseEntity(None, None),
        sample=Sample("demo", 1),
        grandchild=Grandchild("g", 1),
        redescribed=Redescribed("r", "d"),
        nameless=Nameless("n", "d"),
        listing=Listing("l", None),
        failing=Failing("f", None),
        triples=Triples("t", None),
        scalars=Scalars("s", None),
        attrs=Attrs("a"),
    )


def observe(entity):
    out = {}
    for what, fn in [
        ("properties", lambda: entity._properties()),
        ("repr", lambda: repr(entity)),
        ("str", lambda: str(entity)),
        ("list", lambda: [(k, repr(v)) for k, v in entity]),
    ]:
        try:
            out[what] = ("ok", fn())
        except Exception as exc:
            out[what] = ("raised", type(exc), str(exc))
    return out


@pytest.mark.parametrize("key", list(hierarchy(__import__("twins"))))
def test_entities_match_python(entity_mod, twins, key):
    assert observe(hierarchy(entity_mod)[key]) == observe(hierarchy(twins)[key])


def test_texts(entity_mod):
    e = hierarchy(entity_mod)
    assert repr(e["bare"]) == "<BaseEntity: name='N'>"
    assert repr(e["sample"]) == "<Sample: alpha=<BaseEntity: name='root'>, name='demo', zeta=3>"
    assert e["grandchild"]._properties() == ["alpha", "zeta"]
    assert repr(e["redescribed"]) == "<Redescribed: description='shown', description='shown', name='r'>"
    assert repr(e["nameless"]) == "<Nameless: >"
    assert dict(e["bare"]) == {"name": "N"} and e["bare"].description == "D"


def test_iteration_is_lazy_and_stops_after_a_failure(entity_mod):
    calls = []

    class Counting(entity_mod.BaseEntity):
        @classmethod
        def _properties(cls):
            calls.append("listed")
            return ["name", "boom", "name"]

        @property
        def boom(self):
            raise KeyError("boom")

    it = iter(Counting("n", None))
    assert calls == []
    assert next(it) == ("name", "n") and calls == ["listed"]
    with pytest.raises(KeyError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


def test_read_only_properties(entity_mod):
    e = entity_mod.BaseEntity("n", "d")
    for attr in ("name", "description"):
        with pytest.raises(AttributeError):
            setattr(e, attr, "x")
    assert vars(e) == {"_BaseEntity__name": "n", "_BaseEntity__description": "d"}


def test_is_valid_property(entity_mod):
    m = entity_mod
    assert [m.is_valid_property(x) for x in (property(), m.property_and_nodump(), len, 1, None)] == [
        True, False, False, False, False,
    ]
    assert isinstance(m.BaseEntity.__dict__["description"], m.property_and_nodump)
