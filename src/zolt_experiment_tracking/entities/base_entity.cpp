// zolt_experiment_tracking.entities.base_entity: the entity model. Entities
// have a name and a description, enumerate their printable properties, and
// print themselves as one readable line.
//
//     import pprint
//
//     class BaseEntityPrinter: ...
//     class property_and_nodump(property): ...
//     class BaseEntity: ...
//     def is_valid_property(attribute): ...
#include "pyx.h"

namespace {

using pyx::Frame;
using pyx::handle;
using pyx::object;

// class BaseEntityPrinter:
//     def __init__(self):
//         super().__init__()
//         self.printer = pprint.PrettyPrinter()
object Printer_init(const Frame& f) {
    pyx::call_method(f.super(), ID(__init__));
    object printer = pyx::call_method(f.global(ID(pprint)), ID(PrettyPrinter));
    pyx::setattr(f[0], ID(printer), printer);
    return pyx::none();
}

//     def to_string(self, obj):
//         if isinstance(obj, BaseEntity):
//             return f"<{type(obj).__name__}: {self._entity_to_string(obj)}>"
//         return self.printer.pformat(obj)
object Printer_to_string(const Frame& f) {
    handle self = f[0], obj = f[1];
    if (pyx::isinstance(obj, f.global(ID(BaseEntity)))) {
        object type_name = pyx::format(pyx::getattr(pyx::type_of(obj), ID(__name__)));
        object body = pyx::format(pyx::call_method(self, ID(_entity_to_string), {obj}));
        return pyx::check(PyUnicode_FromFormat("<%U: %U>", type_name.get(), body.get()));
    }
    return pyx::call_method(pyx::getattr(self, ID(printer)), ID(pformat), {obj});
}

//     def _entity_to_string(self, entity):
//         return ", ".join([f"{key}={self.to_string(value)}" for key, value in entity])
object Printer_entity_to_string(const Frame& f) {
    handle self = f[0], entity = f[1];
    object pairs = pyx::list();
    object it = pyx::iter(entity);
    while (object item = pyx::next(it)) {
        object kv[2];
        pyx::unpack(item, kv, 2);
        object key = pyx::format(kv[0]);
        object value = pyx::format(pyx::call_method(self, ID(to_string), {kv[1]}));
        pyx::append(pairs, pyx::check(PyUnicode_FromFormat("%U=%U", key.get(), value.get())));
    }
    return pyx::check(PyUnicode_Join(STR(", ").get(), pairs.get()));
}

// class BaseEntity:
//     def __init__(self, name, description):
//         self.__name = name
//         self.__description = description
object Entity_init(const Frame& f) {
    pyx::setattr(f[0], ID(_BaseEntity__name), f[1]);
    pyx::setattr(f[0], ID(_BaseEntity__description), f[2]);
    return pyx::none();
}

//     @property
//     def name(self):
//         return self.__name
object Entity_name(const Frame& f) { return pyx::getattr(f[0], ID(_BaseEntity__name)); }

//     @property_and_nodump
//     def description(self):
//         return self.__description
object Entity_description(const Frame& f) { return pyx::getattr(f[0], ID(_BaseEntity__description)); }

//     def __repr__(self):
//         return BaseEntityPrinter().to_string(self)
object Entity_repr(const Frame& f) {
    object printer = pyx::call(f.global(ID(BaseEntityPrinter)));
    return pyx::call_method(printer, ID(to_string), {f[0]});
}

//     def __iter__(self):
//         for prop in self._properties():
//             yield prop, self.__getattribute__(prop)
// slot 0: self; slot 1: the iterator over the property names, made on the first step.
object entity_iter_next(pyx::LazyIterState& state) {
    if (!state.slot[1]) state.slot[1] = pyx::iter(pyx::call_method(state.slot[0], ID(_properties)));
    object prop = pyx::next(state.slot[1]);
    if (!prop) return prop;
    object value = pyx::call_method(state.slot[0], ID(__getattribute__), {prop});
    return pyx::tuple({prop, value});
}

object Entity_iter(const Frame& f) { return pyx::make_lazy_iterator(entity_iter_next, {f[0]}); }

//     @classmethod
//     def _properties(cls):
//         own = [k for k in cls.__dict__.keys() if is_valid_property(getattr(cls, k))]
//         base = [k for k in cls.__base__.__dict__.keys() if is_valid_property(getattr(cls, k))]
//         return sorted(own + base)
void collect_properties(const Frame& f, handle cls, handle owner, handle into) {
    object keys = pyx::call_method(pyx::getattr(owner, ID(__dict__)), ID(keys));
    object it = pyx::iter(keys);
    while (object key = pyx::next(it)) {
        object attribute = pyx::getattr(cls, key);
        if (pyx::truthy(pyx::call(f.global(ID(is_valid_property)), {attribute}))) pyx::append(into, key);
    }
}

object Entity_properties(const Frame& f) {
    handle cls = f[0];
    object own = pyx::list();
    collect_properties(f, cls, cls, own);
    object base = pyx::list();
    collect_properties(f, cls, pyx::getattr(cls, ID(__base__)), base);
    object joined = pyx::add(own, base);
    object result = pyx::call(f.global(ID(sorted)), {joined});
    return result;
}

// def is_valid_property(attribute):
//     return isinstance(attribute, property) and not isinstance(attribute, property_and_nodump)
object is_valid_property(const Frame& f) {
    handle attribute = f[0];
    bool valid = pyx::isinstance(attribute, f.global(ID(property))) &&
                 !pyx::isinstance(attribute, f.global(ID(property_and_nodump)));
    return pyx::boolean(valid);
}

int exec_module(PyObject* m) noexcept {
    return pyx::guard_status([&] {
        pyx::Module mod(m);
        mod.import_module("pprint");

        pyx::ClassBuilder printer(
            mod, "BaseEntityPrinter", {}, {},
            "\n    Provides functionalities to print attributes of a given class in a pretty-print format.\n    ");
        printer.def({.name = "__init__", .impl = Printer_init, .params = {{"self"}}});
        printer.def({.name = "to_string", .impl = Printer_to_string, .params = {{"self"}, {"obj"}}});
        printer.def(
            {.name = "_entity_to_string", .impl = Printer_entity_to_string, .params = {{"self"}, {"entity"}}});
        mod.set("BaseEntityPrinter", printer.build());

        pyx::ClassBuilder nodump(mod, "property_and_nodump", {reinterpret_cast<PyObject*>(&PyProperty_Type)}, {},
                                 "\n    A marker class extending capabilities of the 'property' decorator class to "
                                 "skip printing specific attributes.\n    ");
        mod.set("property_and_nodump", nodump.build());

        pyx::ClassBuilder entity(mod, "BaseEntity", {});
        entity.def({.name = "__init__", .impl = Entity_init, .params = {{"self"}, {"name"}, {"description"}}});
        entity.def_property({.name = "name", .impl = Entity_name, .params = {{"self"}}});
        entity.def_property({.name = "description", .impl = Entity_description, .params = {{"self"}}}, nullptr,
                            mod.get("property_and_nodump"));
        entity.def({.name = "__repr__", .impl = Entity_repr, .params = {{"self"}}});
        entity.def({.name = "__iter__", .impl = Entity_iter, .params = {{"self"}}});
        entity.def_class({.name = "_properties", .impl = Entity_properties, .params = {{"cls"}}});
        mod.set("BaseEntity", entity.build());

        mod.set("is_valid_property",
                mod.function({.name = "is_valid_property", .impl = is_valid_property, .params = {{"attribute"}}}));
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "base_entity", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PYX_MODULE_INIT(base_entity) { return PyModuleDef_Init(&module_def); }
