#include "support/dataclass.hpp"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cpython/instances.hpp"
#include "support/pyclass.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

// How the generated code of dataclasses behaves, and so what the native
// methods below replay (CPython 3.11's Lib/dataclasses.py):
// - _process_class collects fields from every base in reversed MRO order
//   (getattr of __dataclass_fields__), then the class's own annotations; a
//   name seen again keeps its place and takes the later field.
// - A class attribute that is a field spec is replaced by its default, or
//   deleted when it has none; a plain class attribute is the default.
// - Methods are set only where the class body has none (_set_new_attribute).
// - __init__ assigns every field in field order: given or default, the
//   factory's result when the argument was left out, the factory's result for
//   an init=False field with one; an init=False field with a plain default is
//   left to the class attribute. Then __post_init__, when the class had one at
//   decoration time.
// - __hash__: with eq and not frozen, a class without a __hash__ of its own
//   (or with the None that defining __eq__ leaves) gets None.

namespace ts {

namespace {

// One field as dataclasses.Field holds it; a null default or factory is
// dataclasses.MISSING.
struct FieldInfo {
    Ref<> name;
    Ref<> type;
    Ref<> default_value;
    Ref<> factory;
    Ref<> hash;
    Ref<> metadata;
    Ref<> init;
    Ref<> repr;
    Ref<> compare;
    Ref<> kw_only;  // null: not given (the class decides)
    // A null type is one the class's deferred annotations make when first
    // read: the annotations object is kept here to ask it then.
    Ref<> type_source;
    // dataclasses' _FIELD_INITVAR: an __init__ parameter passed on to
    // __post_init__, never stored.
    bool init_var = false;

    FieldInfo copy() const {
        FieldInfo made;
        made.name = name.newReference();
        made.type = type.newReference();
        made.type_source = type_source.newReference();
        made.init_var = init_var;
        made.default_value = default_value.newReference();
        made.factory = factory.newReference();
        made.hash = hash.newReference();
        made.metadata = metadata.newReference();
        made.init = init.newReference();
        made.repr = repr.newReference();
        made.compare = compare.newReference();
        made.kw_only = kw_only.newReference();
        return made;
    }
    template <class Visit>
    int each(Visit&& visit) const {
        for (const Ref<>* ref : {&name, &type, &default_value, &factory, &hash, &metadata, &init,
                                 &repr, &compare, &kw_only, &type_source}) {
            if (*ref) {
                if (int failed = visit(ref->get())) return failed;
            }
        }
        return 0;
    }
};

bool is_true(const Ref<>& value) { return value && truthy(value.get()); }

// ---------------------------------------------------------------------------
// The native objects. Each is a small heap type made once per interpreter and
// kept in the state; every one that holds references takes part in the
// cyclic collector (a class's methods and its layout refer back to defaults
// and factories, which may refer to the class).

struct Types {
    py::object layout, method, lazy, spec, annotations;
    py::object maker, field;
    py::object post_init, class_name, qualname, init_name;
};
Types& types() { return State::get().slot<Types>(); }

// The class entries the maker reads and sets on every class, interned.
PyObject* name_of(const char* name) { return interned_literal(name).ptr(); }

// Sets the class attribute `name` (a literal).
void set_class_attr(PyObject* cls, const char* name, PyObject* value) {
    check(PyObject_SetAttr(cls, name_of(name), value));
}

// The same for a name no slot reads (no dunder of the slot table): what
// type_setattro leaves (Objects/typeobject.c: the entry in the class dict,
// then PyType_Modified), without its search of the slot table, where the
// metaclass sets attributes as type does and has no descriptor of the name.
void set_plain_attr(PyObject* cls, const char* name, PyObject* value) {
    PyObject* key = name_of(name);
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls)->tp_setattro != PyType_Type.tp_setattro ||
        PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) ||
        cpython::type_lookup(Py_TYPE(cls), key) != nullptr) {
        set_class_attr(cls, name, value);
        return;
    }
    check(PyDict_SetItem(type->tp_dict, key, value));
    PyType_Modified(type);
}

// ---------------------------------------------------------------------------
// Deferred annotations: a class's __annotations__ whose values need a module
// a start-up does not load (InitVar[...] needs dataclasses, which imports
// inspect). It is a dict, empty until first read, and every way of reading
// it fills it first: the type.__annotations__ getter calls its __get__
// (type_get_annotations in 3.11's typeobject.c calls tp_descr_get of what
// the class dict holds), which also puts a plain dict in its place; code
// that reads the class __dict__ directly (typing.get_type_hints,
// inspect.get_annotations) reaches it through the dict methods and slots
// below. What is left out: C code reading the storage with PyDict_Next or
// PyDict_GetItem before any of those ran sees it empty.

struct PendingAnnotation {
    Ref<> name;
    Ref<> type;  // null: made by `make`
    py::object (*make)();
    bool init_var;
};

struct AnnotationsObject {
    PyDictObject dict;
    std::vector<PendingAnnotation>* pending;  // null once filled
};

bool is_deferred(PyObject* object) {
    return object != nullptr &&
           Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(types().annotations.ptr());
}

std::vector<PendingAnnotation>*& pending_of(PyObject* self) {
    return reinterpret_cast<AnnotationsObject*>(self)->pending;
}

// Makes the values and puts them in the dict, in declaration order. On an
// error the dict stays unfilled, so that a later read tries again. Returns
// false with the error set.
bool fill_annotations(PyObject* self) {
    std::unique_ptr<std::vector<PendingAnnotation>> pending(
        std::exchange(pending_of(self), nullptr));
    if (!pending) return true;
    try {
        for (const PendingAnnotation& entry : *pending) {
            py::object value = entry.type ? entry.type.object() : entry.make();
            check(PyDict_SetItem(self, entry.name.get(), value.ptr()));
        }
        return true;
    } catch (py::error_already_set& error) {
        PyDict_Clear(self);
        pending_of(self) = pending.release();
        error.restore();
        return false;
    }
}

PyObject* annotations_get(PyObject* self, PyObject*, PyObject* owner) {
    Ref<> keep = Ref<>::create(self);
    if (!fill_annotations(self)) return nullptr;
    // The class that holds it gets a plain dict, as a class statement
    // leaves; the type.__annotations__ setter also clears the type cache.
    PyObject* mro = owner != nullptr && PyType_Check(owner)
                        ? reinterpret_cast<PyTypeObject*>(owner)->tp_mro
                        : nullptr;
    for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
        if (dict == nullptr || PyDict_GetItemString(dict, "__annotations__") != self) continue;
        Ref<> plain = Ref<>::steal(PyDict_New());
        if (!plain || PyDict_Update(plain.get(), self) < 0 ||
            PyObject_SetAttrString(base, "__annotations__", plain.get()) < 0)
            return nullptr;
        return plain.release();
    }
    return keep.release();
}

// The dict's own behaviour, once filled.
template <class Call>
PyObject* filled(PyObject* self, Call&& call) {
    if (!fill_annotations(self)) return nullptr;
    return call();
}

PyObject* annotations_repr(PyObject* self) {
    return filled(self, [&] { return PyDict_Type.tp_repr(self); });
}
PyObject* annotations_iter(PyObject* self) {
    return filled(self, [&] { return PyDict_Type.tp_iter(self); });
}
PyObject* annotations_compare(PyObject* self, PyObject* other, int op) {
    if (is_deferred(other) && !fill_annotations(other)) return nullptr;
    return filled(self, [&] { return PyDict_Type.tp_richcompare(self, other, op); });
}
Py_ssize_t annotations_length(PyObject* self) {
    if (!fill_annotations(self)) return -1;
    return PyDict_Type.tp_as_mapping->mp_length(self);
}
PyObject* annotations_subscript(PyObject* self, PyObject* key) {
    return filled(self, [&] { return PyDict_Type.tp_as_mapping->mp_subscript(self, key); });
}
int annotations_assign(PyObject* self, PyObject* key, PyObject* value) {
    if (!fill_annotations(self)) return -1;
    return PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, value);
}
int annotations_contains(PyObject* self, PyObject* key) {
    if (!fill_annotations(self)) return -1;
    return PyDict_Type.tp_as_sequence->sq_contains(self, key);
}
PyObject* annotations_or(PyObject* left, PyObject* right) {
    for (PyObject* side : {left, right}) {
        if (is_deferred(side) && !fill_annotations(side)) return nullptr;
    }
    return PyDict_Type.tp_as_number->nb_or(left, right);
}
PyObject* annotations_inplace_or(PyObject* self, PyObject* other) {
    if (is_deferred(other) && !fill_annotations(other)) return nullptr;
    return filled(self, [&] { return PyDict_Type.tp_as_number->nb_inplace_or(self, other); });
}

// dict's methods, each after filling: looked up on dict and called with the
// same arguments.
constexpr const char* kDictMethods[] = {"keys",   "items", "values",      "get",
                                        "copy",   "pop",   "popitem",     "setdefault",
                                        "update", "clear", "__reversed__"};

template <std::size_t Index>
PyObject* dict_method(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* kwnames) {
    return filled(self, [&]() -> PyObject* {
        Ref<> method = Ref<>::steal(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), kDictMethods[Index]));
        if (!method) return nullptr;
        std::vector<PyObject*> full{self};
        Py_ssize_t total = count + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
        full.insert(full.end(), args, args + total);
        return PyObject_Vectorcall(method.get(), full.data(), static_cast<std::size_t>(count + 1),
                                   kwnames);
    });
}

// Copies and pickles are plain dicts, as they were.
PyObject* annotations_reduce(PyObject* self, PyObject*) {
    return filled(self, [&]() -> PyObject* {
        Ref<> plain = Ref<>::steal(PyDict_New());
        if (!plain || PyDict_Update(plain.get(), self) < 0) return nullptr;
        return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(&PyDict_Type), plain.get());
    });
}

template <std::size_t... Index>
constexpr auto dict_method_defs(std::index_sequence<Index...>) {
    return std::array<PyMethodDef, sizeof...(Index) + 2>{
        PyMethodDef{
            kDictMethods[Index],
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dict_method<Index>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr}...,
        PyMethodDef{"__reduce__", annotations_reduce, METH_NOARGS, nullptr},
        PyMethodDef{nullptr, nullptr, 0, nullptr}};
}
auto annotations_methods = dict_method_defs(std::make_index_sequence<std::size(kDictMethods)>());

int annotations_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (auto* pending = pending_of(self)) {
        for (const PendingAnnotation& entry : *pending) Py_VISIT(entry.type.get());
    }
    return PyDict_Type.tp_traverse(self, visit, arg);
}

void annotations_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete std::exchange(pending_of(self), nullptr);
    // Not dict's own dealloc: its trashcan may put the object off and call
    // the type's dealloc again later, which would release the type twice.
    PyDict_Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The decorated class's fields and options, shared by its methods.
struct LayoutData {
    std::vector<FieldInfo> fields;                 // all fields, in order
    std::vector<std::size_t> positional, keyword;  // init fields by parameter kind
    // The class's __qualname__ when decorated, and the methods' ("C.__init__"
    // and the others, by MethodKind), made when first asked for: by
    // __qualname__ or an argument error.
    Ref<> class_qualname;
    Ref<> method_qualnames[3];
    bool init = true, repr = true, eq = true;
    bool post_init = false;
    // __init__'s plan, borrowed from `fields`: the parameters' names
    // (positional, then keyword-only) and whether each must be given, and the
    // assignments in field order (a parameter's value, else the fallback,
    // called when it is a factory). Fields left to their class attribute
    // have no step.
    struct Step {
        PyObject* name;
        std::ptrdiff_t parameter;  // -1: not a parameter
        PyObject* fallback;        // null: none
        bool call;
    };
    std::vector<PyObject*> parameter_names;
    std::vector<bool> required;
    std::vector<Step> steps;
    // The values __post_init__ takes, one per InitVar field in field order:
    // a parameter's value, else the field's default.
    std::vector<Step> post_init_args;
    // The keyword names the node makers' last call gave, every one a field's
    // own name object (so held as long as the layout), and for each step the
    // place of its value among them (-1: not given).
    std::vector<PyObject*> last_keywords;
    std::vector<std::ptrdiff_t> last_places;
    // Made on first read.
    Ref<> fields_dict, params, signature, doc;

    void plan_init() {
        for (std::size_t index : positional) parameter_names.push_back(fields[index].name.get());
        for (std::size_t index : keyword) parameter_names.push_back(fields[index].name.get());
        for (std::size_t p = 0; p < parameter_names.size(); ++p) {
            const FieldInfo& field =
                fields[p < positional.size() ? positional[p] : keyword[p - positional.size()]];
            required.push_back(!field.default_value && !field.factory);
        }
        for (std::size_t index = 0; index < fields.size(); ++index) {
            const FieldInfo& field = fields[index];
            std::ptrdiff_t parameter = -1;
            for (std::size_t p = 0; p < parameter_names.size(); ++p) {
                if (parameter_names[p] == field.name.get())
                    parameter = static_cast<std::ptrdiff_t>(p);
            }
            PyObject* fallback = field.factory ? field.factory.get() : field.default_value.get();
            if (field.init_var) {
                // The maker takes only init=True InitVars without a factory,
                // which dataclasses refuses for them.
                post_init_args.push_back({field.name.get(), parameter, fallback, false});
                continue;
            }
            if (parameter < 0 && !field.factory) continue;
            steps.push_back({field.name.get(), parameter, fallback, bool(field.factory)});
        }
    }
};

struct LayoutObject {
    PyObject_HEAD LayoutData* data;
};

int layout_traverse(PyObject* self, visitproc visit, void* arg) {
    LayoutData* data = reinterpret_cast<LayoutObject*>(self)->data;
    Py_VISIT(Py_TYPE(self));
    if (data == nullptr) return 0;
    for (const FieldInfo& field : data->fields) {
        if (int failed = field.each([&](PyObject* object) {
                Py_VISIT(object);
                return 0;
            }))
            return failed;
    }
    for (const Ref<>* ref : {&data->fields_dict, &data->params, &data->signature, &data->doc}) {
        Py_VISIT(ref->get());
    }
    return 0;
}

int layout_clear(PyObject* self) {
    LayoutData* data = std::exchange(reinterpret_cast<LayoutObject*>(self)->data, nullptr);
    delete data;
    return 0;
}

// The dealloc of every type here: untrack, drop what it holds, free, and
// release the heap type each instance holds a reference to.
template <int (*Clear)(PyObject*)>
void gc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

LayoutData& data_of(PyObject* layout) {
    LayoutData* data = reinterpret_cast<LayoutObject*>(layout)->data;
    if (data == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "dataclass layout already cleared");
        throw py::error_already_set();
    }
    return *data;
}

// ---------------------------------------------------------------------------
// Methods: __init__, __repr__, __eq__. Vectorcall and method-descriptor
// flags, as a Python function has: the class call and the slots pass `self`
// in the arguments instead of binding a method object first.

enum class MethodKind : int { init, repr, eq };

// By MethodKind.
constexpr const char* kMethodNames[] = {"__init__", "__repr__", "__eq__"};
const char* method_name(MethodKind kind) { return kMethodNames[static_cast<int>(kind)]; }

// "C.__init__" and the others, borrowed from the layout.
PyObject* method_qualname(LayoutData& data, MethodKind kind) {
    Ref<>& made = data.method_qualnames[static_cast<int>(kind)];
    if (!made) {
        made = Ref<>::steal(
            PyUnicode_FromFormat("%S.%s", data.class_qualname.get(), method_name(kind)));
    }
    return made.get();
}

struct MethodObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* layout;
    MethodKind kind;
};

[[noreturn]] void raise_type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

std::string text_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing
// arguments.
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

// The TypeError the interpreter raises for a call that does not fit, in its
// order (initialize_locals in ceval.c): an unknown or repeated keyword, then
// too many positional values, then what is missing. Only called when the
// plan found the call wrong.
[[noreturn]] void reject_call(LayoutData& data, Py_ssize_t count, PyObject* const* keys,
                              Py_ssize_t keywords) {
    const std::size_t positional = data.positional.size();
    const std::size_t parameters = data.parameter_names.size();
    std::string name = text_of(method_qualname(data, MethodKind::init)) + "()";
    std::vector<bool> given(parameters, false);
    for (std::size_t i = 0; i < std::min(static_cast<std::size_t>(count), positional); ++i)
        given[i] = true;
    std::size_t keyword_only_given = 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        std::size_t found = parameters;
        for (std::size_t p = 0; p < parameters && found == parameters; ++p) {
            int same = PyObject_RichCompareBool(data.parameter_names[p], keys[k], Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) found = p;
        }
        if (found == parameters) {
            raise_type_error(name + " got an unexpected keyword argument '" + text_of(keys[k]) +
                             "'");
        }
        if (given[found]) {
            raise_type_error(name + " got multiple values for argument '" + text_of(keys[k]) + "'");
        }
        given[found] = true;
        if (found >= positional) ++keyword_only_given;
    }
    if (static_cast<std::size_t>(count) > positional) {
        std::size_t required = 0;
        for (std::size_t i = 0; i < positional; ++i) {
            if (data.required[i]) required = i + 1;
        }
        bool ranged = required != positional;
        std::string takes = ranged ? "from " + std::to_string(required + 1) + " to " +
                                         std::to_string(positional + 1)
                                   : std::to_string(positional + 1);
        std::string surplus;
        if (keyword_only_given > 0) {
            surplus = std::string(" positional argument") + (count + 1 != 1 ? "s" : "") + " (and " +
                      std::to_string(keyword_only_given) + " keyword-only argument" +
                      (keyword_only_given != 1 ? "s" : "") + ")";
        }
        raise_type_error(name + " takes " + takes + " positional argument" +
                         (ranged || positional != 0 ? "s" : "") + " but " +
                         std::to_string(count + 1) + surplus + " were given");
    }
    std::vector<std::string> missing, missing_keywords;
    for (std::size_t p = 0; p < parameters; ++p) {
        if (!given[p] && data.required[p]) {
            (p < positional ? missing : missing_keywords)
                .push_back(text_of(data.parameter_names[p]));
        }
    }
    for (auto* names : {&missing, &missing_keywords}) {
        if (names->empty()) continue;
        const char* kind = names == &missing ? "positional" : "keyword-only";
        raise_type_error(name + " missing " + std::to_string(names->size()) + " required " + kind +
                         " argument" + (names->size() == 1 ? "" : "s") + ": " + listed(*names));
    }
    raise_type_error(name + " was called with arguments it cannot take");
}

// `self.__post_init__(*init_vars)`, the InitVar values taken from `given`
// (the parameters' values, null where left out).
void call_post_init(LayoutData& data, PyObject* self, PyObject* const* given) {
    if (data.post_init_args.empty()) {
        Ref<> done = Ref<>::steal(PyObject_CallMethodNoArgs(self, types().post_init.ptr()));
        return;
    }
    std::vector<PyObject*> args{self};
    for (const LayoutData::Step& step : data.post_init_args) {
        PyObject* value = step.parameter >= 0 ? given[step.parameter] : nullptr;
        args.push_back(value != nullptr ? value : step.fallback);
    }
    Ref<> done = Ref<>::steal(
        PyObject_VectorcallMethod(types().post_init.ptr(), args.data(), args.size(), nullptr));
}

// `self.<name> = value`. An interned str name is what PyObject_SetAttr
// would pass on to the type's slot: the slot is then called directly.
// Inlined into the node makers' loop, whatever else the file holds.
[[gnu::always_inline]] inline void store_field(PyObject* self, PyObject* name, PyObject* value) {
    setattrofunc store = Py_TYPE(self)->tp_setattro;
    if (store != nullptr && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        check(store(self, name, value));
        return;
    }
    check(PyObject_SetAttr(self, name, value));
}

// The assignments of the plan, in field order: step i's given value (from
// `given(i)`, null when left out), else its fallback.
template <class Given>
void run_steps(const LayoutData& data, PyObject* self, Given&& given) {
    for (std::size_t i = 0; i < data.steps.size(); ++i) {
        const LayoutData::Step& step = data.steps[i];
        PyObject* value = given(i);
        if (value != nullptr) {
            store_field(self, step.name, value);
        } else if (step.call) {
            Ref<> made = Ref<>::steal(PyObject_CallNoArgs(step.fallback));
            store_field(self, step.name, made.get());
        } else {
            store_field(self, step.name, step.fallback);
        }
    }
}

// `args` holds `count` positional values, then one value for each of the
// `keywords` names in `keys` (a vectorcall's arguments and its kwnames).
void init_body(LayoutData& data, PyObject* self, PyObject* const* args, Py_ssize_t count,
               PyObject* const* keys, Py_ssize_t keywords, bool post_init = true) {
    const std::size_t positional = data.positional.size();
    const std::size_t parameters = data.parameter_names.size();
    PyObject* small[16] = {};
    std::vector<PyObject*> large;
    PyObject** given = small;
    if (parameters > 16) {
        large.assign(parameters, nullptr);
        given = large.data();
    }
    if (static_cast<std::size_t>(count) > positional) reject_call(data, count, keys, keywords);
    for (Py_ssize_t i = 0; i < count; ++i) given[i] = args[i];
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = keys[k];
        std::size_t found = parameters;
        // Interned names match by identity; any other str by value.
        for (std::size_t p = 0; p < parameters; ++p) {
            if (data.parameter_names[p] == key) {
                found = p;
                break;
            }
        }
        for (std::size_t p = 0; p < parameters && found == parameters; ++p) {
            int same = PyObject_RichCompareBool(data.parameter_names[p], key, Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) found = p;
        }
        if (found == parameters || given[found] != nullptr) {
            reject_call(data, count, keys, keywords);
        }
        given[found] = args[count + k];
    }
    for (std::size_t p = 0; p < parameters; ++p) {
        if (given[p] == nullptr && data.required[p]) reject_call(data, count, keys, keywords);
    }
    run_steps(data, self, [&](std::size_t i) -> PyObject* {
        std::ptrdiff_t parameter = data.steps[i].parameter;
        return parameter >= 0 ? given[parameter] : nullptr;
    });
    if (post_init && data.post_init) call_post_init(data, self, given);
}

PyObject* repr_body(LayoutData& data, PyObject* self) {
    int running = Py_ReprEnter(self);
    if (running < 0) return nullptr;
    if (running > 0) return PyUnicode_FromString("...");
    struct Leave {
        PyObject* self;
        ~Leave() { Py_ReprLeave(self); }
    } leave{self};
    Ref<> cls = Ref<>::steal(PyObject_GetAttr(self, types().class_name.ptr()));
    Ref<> qualname = Ref<>::steal(PyObject_GetAttr(cls.get(), types().qualname.ptr()));
    if (!PyUnicode_Check(qualname.get())) {
        qualname = Ref<>::steal(PyObject_Str(qualname.get()));
    }
    std::vector<Ref<>> parts;
    parts.push_back(qualname.newReference());
    parts.push_back(Ref<>::steal(PyUnicode_FromString("(")));
    bool first = true;
    for (const FieldInfo& field : data.fields) {
        if (field.init_var || !is_true(field.repr)) continue;
        Ref<> value = Ref<>::steal(PyObject_GetAttr(self, field.name.get()));
        Ref<> text = Ref<>::steal(PyObject_Repr(value.get()));
        parts.push_back(Ref<>::steal(
            PyUnicode_FromFormat("%s%U=%U", first ? "" : ", ", field.name.get(), text.get())));
        first = false;
    }
    parts.push_back(Ref<>::steal(PyUnicode_FromString(")")));
    Ref<> items = Ref<>::steal(PyList_New(0));
    for (const Ref<>& part : parts) check(PyList_Append(items.get(), part.get()));
    Ref<> empty = Ref<>::steal(PyUnicode_FromString(""));
    return PyUnicode_Join(empty.get(), items.get());
}

PyObject* eq_body(LayoutData& data, PyObject* self, PyObject* other) {
    Ref<> mine = Ref<>::steal(PyObject_GetAttr(self, types().class_name.ptr()));
    Ref<> theirs = Ref<>::steal(PyObject_GetAttr(other, types().class_name.ptr()));
    if (mine.get() != theirs.get()) Py_RETURN_NOTIMPLEMENTED;
    std::vector<std::size_t> compared;
    for (std::size_t i = 0; i < data.fields.size(); ++i) {
        if (!data.fields[i].init_var && is_true(data.fields[i].compare)) compared.push_back(i);
    }
    auto values = [&](PyObject* instance) {
        Ref<> tuple = Ref<>::steal(PyTuple_New(static_cast<Py_ssize_t>(compared.size())));
        for (std::size_t i = 0; i < compared.size(); ++i) {
            PyObject* value =
                check(PyObject_GetAttr(instance, data.fields[compared[i]].name.get()));
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), value);
        }
        return tuple;
    };
    Ref<> left = values(self);
    Ref<> right = values(other);
    return PyObject_RichCompare(left.get(), right.get(), Py_EQ);
}

PyObject* method_call(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                      PyObject* kwnames) {
    auto* self = reinterpret_cast<MethodObject*>(callable);
    Py_ssize_t count = PyVectorcall_NARGS(nargsf);
    try {
        LayoutData& data = data_of(self->layout);
        if (count < 1) {
            raise_type_error("unbound method needs an instance as its first argument");
        }
        if (self->kind == MethodKind::init) {
            Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
            init_body(data, args[0], args + 1, count - 1,
                      keywords == 0 ? nullptr : &PyTuple_GET_ITEM(kwnames, 0), keywords);
            Py_RETURN_NONE;
        }
        Py_ssize_t wanted = self->kind == MethodKind::repr ? 1 : 2;
        if (count != wanted || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
            raise_type_error(text_of(method_qualname(data, self->kind)) + "() takes " +
                             std::to_string(wanted) + " positional argument" +
                             (wanted == 1 ? "" : "s") + " but " + std::to_string(count) +
                             " were given");
        }
        if (self->kind == MethodKind::repr) return repr_body(data, args[0]);
        return eq_body(data, args[0], args[1]);
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* method_get_name(PyObject* self, void*) {
    return PyUnicode_FromString(method_name(reinterpret_cast<MethodObject*>(self)->kind));
}

PyObject* method_get_qualname(PyObject* self, void*) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    try {
        LayoutData& data = data_of(method->layout);
        PyObject* qualname = method_qualname(data, method->kind);
        Py_INCREF(qualname);
        return qualname;
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// A field's type, made now when its annotation is deferred.
py::object type_of(const FieldInfo& field) {
    if (field.type) return field.type.object();
    PyObject* source = field.type_source.get();
    if (!fill_annotations(source)) throw py::error_already_set();
    PyObject* type = PyDict_GetItemWithError(source, field.name.get());
    if (type == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, field.name.get());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(type);
}

// inspect.signature of the __init__, as of the generated one: `self`, the
// positional fields, then the keyword-only ones; a factory's default shows as
// dataclasses' <factory> marker.
py::object init_signature(LayoutData& data) {
    if (data.signature) return data.signature.object();
    py::module_ inspect = cached_import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object factory_marker = cached_import("dataclasses").attr("_HAS_DEFAULT_FACTORY");
    py::list parameters;
    bool self_taken = false;
    for (const FieldInfo& field : data.fields) {
        if (PyUnicode_CompareWithASCIIString(field.name.get(), "self") == 0) self_taken = true;
    }
    parameters.append(parameter(self_taken ? "__dataclass_self__" : "self",
                                parameter.attr("POSITIONAL_OR_KEYWORD")));
    for (auto [indices, kind] : {std::make_pair(&data.positional, "POSITIONAL_OR_KEYWORD"),
                                 std::make_pair(&data.keyword, "KEYWORD_ONLY")}) {
        for (std::size_t index : *indices) {
            const FieldInfo& field = data.fields[index];
            py::object fallback = field.factory         ? factory_marker
                                  : field.default_value ? field.default_value.object()
                                                        : parameter.attr("empty");
            parameters.append(parameter(field.name.object(), parameter.attr(kind),
                                        py::arg("default") = fallback,
                                        py::arg("annotation") = type_of(field)));
        }
    }
    py::object made =
        inspect.attr("Signature")(parameters, py::arg("return_annotation") = py::none());
    data.signature = Ref<>::create(made.ptr());
    return made;
}

PyObject* method_get_signature(PyObject* self, void*) {
    auto* method = reinterpret_cast<MethodObject*>(self);
    if (method->kind != MethodKind::init) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    try {
        return init_signature(data_of(method->layout)).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef method_getset[] = {{"__name__", method_get_name, nullptr, nullptr, nullptr},
                               {"__qualname__", method_get_qualname, nullptr, nullptr, nullptr},
                               {"__signature__", method_get_signature, nullptr, nullptr, nullptr},
                               {"__doc__", get_none, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Lazy class attributes: __dataclass_fields__, __dataclass_params__ and the
// signature text as __doc__, made when first read. Until then a subclass the
// maker makes finds its bases' fields natively through the descriptor; after,
// through the real fields, as for a Python dataclass base.

enum class LazyKind : int { fields, params, doc };

struct LazyObject {
    PyObject_HEAD PyObject* layout;
    LazyKind kind;
};

py::object fields_dict(LayoutData& data) {
    if (data.fields_dict) return data.fields_dict.object();
    py::module_ dataclasses = cached_import("dataclasses");
    py::object make_field = dataclasses.attr("field");
    py::object plain = dataclasses.attr("_FIELD");
    py::object init_var = dataclasses.attr("_FIELD_INITVAR");
    py::object missing = dataclasses.attr("MISSING");
    py::dict made;
    for (const FieldInfo& field : data.fields) {
        auto or_missing = [&](const Ref<>& value) { return value ? value.object() : missing; };
        py::object real = make_field(
            py::arg("default") = or_missing(field.default_value),
            py::arg("default_factory") = or_missing(field.factory),
            py::arg("init") = field.init.object(), py::arg("repr") = field.repr.object(),
            py::arg("hash") = field.hash.object(), py::arg("compare") = field.compare.object(),
            py::arg("metadata") = field.metadata.object(),
            py::arg("kw_only") = field.kw_only.object());
        real.attr("name") = field.name.object();
        real.attr("type") = type_of(field);
        real.attr("_field_type") = field.init_var ? init_var : plain;
        made[field.name.object()] = real;
    }
    data.fields_dict = Ref<>::create(made.ptr());
    return made;
}

// By LazyKind.
constexpr const char* kLazyNames[] = {"__dataclass_fields__", "__dataclass_params__", "__doc__"};
const char* lazy_name(LazyKind kind) { return kLazyNames[static_cast<int>(kind)]; }

py::object lazy_value(LazyObject* lazy, py::handle cls) {
    LayoutData& data = data_of(lazy->layout);
    switch (lazy->kind) {
        case LazyKind::fields:
            return fields_dict(data);
        case LazyKind::params:
            if (!data.params) {
                py::object made = cached_import("dataclasses")
                                      .attr("_DataclassParams")(data.init, data.repr, data.eq,
                                                                false, false, false);
                data.params = Ref<>::create(made.ptr());
            }
            return data.params.object();
        case LazyKind::doc:
            if (!data.doc) {
                py::str text = py::str(cls.attr("__name__")) +
                               py::str(cached_import("inspect").attr("signature")(cls));
                py::object doc = text.attr("replace")(" -> None", "");
                data.doc = Ref<>::create(doc.ptr());
            }
            return data.doc.object();
    }
    return py::none();
}

// Once made, the value takes the descriptor's place in the class namespace,
// so that the class's __dict__ then holds what dataclasses would have put
// there. type.__doc__ calls this without holding a reference to the
// descriptor it found, hence the one taken here for the call.
PyObject* lazy_get(PyObject* self, PyObject* instance, PyObject* owner) {
    Ref<> keep = Ref<>::create(self);
    auto* lazy = reinterpret_cast<LazyObject*>(self);
    try {
        py::handle cls = owner != nullptr
                             ? py::handle(owner)
                             : py::handle(reinterpret_cast<PyObject*>(Py_TYPE(instance)));
        py::object value = lazy_value(lazy, cls);
        if (PyType_Check(cls.ptr())) {
            const char* name = lazy_name(lazy->kind);
            PyObject* entry =
                PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
            if (entry == self) check(PyObject_SetAttrString(cls.ptr(), name, value.ptr()));
        }
        return value.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

// The methods and lazy attributes hold nothing but their class's layout.
template <class Object>
int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Object*>(self)->layout);
    return 0;
}
template <class Object>
int holder_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Object*>(self)->layout);
    return 0;
}

// ---------------------------------------------------------------------------
// Field specs: what `field(...)` returns, read once by the maker.

struct SpecObject {
    PyObject_HEAD FieldInfo* info;
};

int spec_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    FieldInfo* info = reinterpret_cast<SpecObject*>(self)->info;
    if (info == nullptr) return 0;
    return info->each([&](PyObject* object) {
        Py_VISIT(object);
        return 0;
    });
}
int spec_clear(PyObject* self) {
    delete std::exchange(reinterpret_cast<SpecObject*>(self)->info, nullptr);
    return 0;
}

// The keywords of a spec as dataclasses.field takes them, MISSING where unset.
py::dict spec_keywords(const FieldInfo& info) {
    py::object missing = cached_import("dataclasses").attr("MISSING");
    auto or_missing = [&](const Ref<>& value) { return value ? value.object() : missing; };
    py::dict keywords;
    keywords["default"] = or_missing(info.default_value);
    keywords["default_factory"] = or_missing(info.factory);
    keywords["init"] = info.init.object();
    keywords["repr"] = info.repr.object();
    keywords["hash"] = info.hash.object();
    keywords["compare"] = info.compare.object();
    keywords["metadata"] = info.metadata.object();
    keywords["kw_only"] = or_missing(info.kw_only);
    return keywords;
}

PyObject* spec_repr(PyObject* self) {
    try {
        FieldInfo* info = reinterpret_cast<SpecObject*>(self)->info;
        std::string text = "field(";
        bool first = true;
        auto add = [&](const char* key, const Ref<>& value) {
            if (!value) return;
            text += std::string(first ? "" : ", ") + key + "=" + std::string(py::repr(value.get()));
            first = false;
        };
        if (info != nullptr) {
            add("default", info->default_value);
            add("default_factory", info->factory);
            add("init", info->init);
            add("repr", info->repr);
            add("compare", info->compare);
            add("kw_only", info->kw_only);
        }
        return PyUnicode_FromString((text + ")").c_str());
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

template <class Object>
Object* allocate(const py::object& type) {
    auto* made = PyObject_GC_New(Object, reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (made == nullptr) throw py::error_already_set();
    return made;
}

// dataclasses.MISSING when dataclasses is loaded: a caller may pass it.
bool is_missing(PyObject* value) {
    if (value == nullptr) return true;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* dataclasses = PyDict_GetItemString(modules, "dataclasses");
    if (dataclasses == nullptr) return false;
    Ref<> missing = Ref<>::steal(PyObject_GetAttrString(dataclasses, "MISSING"));
    return missing.get() == value;
}

PyObject* make_spec(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"default", "default_factory", "init",    "repr", "hash",
                                     "compare", "metadata",        "kw_only", nullptr};
    PyObject *default_value = nullptr, *factory = nullptr, *init = Py_True, *repr = Py_True,
             *hash = Py_None, *compare = Py_True, *metadata = Py_None, *kw_only = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOO:field", const_cast<char**>(keywords),
                                     &default_value, &factory, &init, &repr, &hash, &compare,
                                     &metadata, &kw_only)) {
        return nullptr;
    }
    try {
        if (is_missing(default_value)) default_value = nullptr;
        if (is_missing(factory)) factory = nullptr;
        if (is_missing(kw_only)) kw_only = nullptr;
        if (default_value != nullptr && factory != nullptr) {
            PyErr_SetString(PyExc_ValueError, "cannot specify both default and default_factory");
            return nullptr;
        }
        auto info = std::make_unique<FieldInfo>();
        info->default_value = Ref<>::create(default_value);
        info->factory = Ref<>::create(factory);
        info->init = Ref<>::create(init);
        info->repr = Ref<>::create(repr);
        info->hash = Ref<>::create(hash);
        info->compare = Ref<>::create(compare);
        info->metadata = Ref<>::create(metadata);
        info->kw_only = Ref<>::create(kw_only);
        SpecObject* spec = allocate<SpecObject>(types().spec);
        spec->info = info.release();
        PyObject_GC_Track(spec);
        return reinterpret_cast<PyObject*>(spec);
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The maker.

struct Options {
    Ref<> init, repr, eq, order, unsafe_hash, frozen, match_args, kw_only, slots, weakref_slot;
};

Options options_from(PyObject* kwargs) {
    Options options;
    options.init = Ref<>::create(Py_True);
    options.repr = Ref<>::create(Py_True);
    options.eq = Ref<>::create(Py_True);
    options.order = Ref<>::create(Py_False);
    options.unsafe_hash = Ref<>::create(Py_False);
    options.frozen = Ref<>::create(Py_False);
    options.match_args = Ref<>::create(Py_True);
    options.kw_only = Ref<>::create(Py_False);
    options.slots = Ref<>::create(Py_False);
    options.weakref_slot = Ref<>::create(Py_False);
    if (kwargs == nullptr) return options;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        std::string name = text_of(key);
        Ref<>* slot = name == "init"           ? &options.init
                      : name == "repr"         ? &options.repr
                      : name == "eq"           ? &options.eq
                      : name == "order"        ? &options.order
                      : name == "unsafe_hash"  ? &options.unsafe_hash
                      : name == "frozen"       ? &options.frozen
                      : name == "match_args"   ? &options.match_args
                      : name == "kw_only"      ? &options.kw_only
                      : name == "slots"        ? &options.slots
                      : name == "weakref_slot" ? &options.weakref_slot
                                               : nullptr;
        if (slot == nullptr) {
            raise_type_error("dataclass() got an unexpected keyword argument '" + name + "'");
        }
        *slot = Ref<>::create(value);
    }
    return options;
}

// The entry `name` the class's MRO resolves, borrowed, without running a
// descriptor (so that a lazy attribute is found as itself).
PyObject* resolved_entry(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        PyObject* dict = reinterpret_cast<PyTypeObject*>(base)->tp_dict;
        if (dict == nullptr) continue;
        PyObject* entry = PyDict_GetItemWithError(dict, name);
        if (entry != nullptr) return entry;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return nullptr;
}

PyObject* own_entry(PyObject* cls, const char* name) {
    PyObject* entry =
        PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, name_of(name));
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return entry;
}

// The interned form of a str field name: __init__ then finds a keyword by
// identity, and PyObject_SetAttr (which interns the name it is given) has
// nothing to do. ClassBuilder's annotation names are not interned.
Ref<> interned(PyObject* name) {
    Ref<> made = Ref<>::create(name);
    if (PyUnicode_CheckExact(name)) {
        PyObject* text = made.release();
        PyUnicode_InternInPlace(&text);
        made = Ref<>::steal(text);
    }
    return made;
}

// Adds `field` under its name: a name seen before keeps its place.
void put_field(std::vector<FieldInfo>& fields, FieldInfo field) {
    PyObject* name = field.name.get();
    const bool interned_name = PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name);
    for (FieldInfo& known : fields) {
        // Two interned str are equal only when they are the same object.
        PyObject* other = known.name.get();
        if (interned_name && other != name && PyUnicode_CheckExact(other) &&
            PyUnicode_CHECK_INTERNED(other))
            continue;
        int same = PyObject_RichCompareBool(other, name, Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) {
            known = std::move(field);
            return;
        }
    }
    fields.push_back(std::move(field));
}

// A real dataclasses.Field of a Python dataclass base, as a FieldInfo.
FieldInfo from_real(py::handle field) {
    py::module_ dataclasses = cached_import("dataclasses");
    py::object missing = dataclasses.attr("MISSING");
    auto take = [&](const char* name, bool may_miss) {
        py::object value = field.attr(name);
        if (may_miss && value.is(missing)) return Ref<>();
        return Ref<>::create(value.ptr());
    };
    FieldInfo info;
    info.name = interned(take("name", false).get());
    info.type = take("type", false);
    info.default_value = take("default", true);
    info.factory = take("default_factory", true);
    info.init = take("init", false);
    info.repr = take("repr", false);
    info.hash = take("hash", false);
    info.compare = take("compare", false);
    info.metadata = take("metadata", false);
    info.kw_only = take("kw_only", true);
    if (!info.kw_only) info.kw_only = Ref<>::create(Py_False);
    info.init_var = field.attr("_field_type").is(dataclasses.attr("_FIELD_INITVAR"));
    return info;
}

// The fields of the dataclass bases, in reversed MRO order as dataclasses
// collects them.
void base_fields(PyObject* cls, std::vector<FieldInfo>& fields) {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    PyObject* key = types().lazy.ptr();
    py::str fields_name("__dataclass_fields__");
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro) - 1; i >= 1; --i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* entry = resolved_entry(base, fields_name.ptr());
        if (entry == nullptr) continue;
        if (Py_TYPE(entry) == reinterpret_cast<PyTypeObject*>(key)) {
            LayoutData& data = data_of(reinterpret_cast<LazyObject*>(entry)->layout);
            for (const FieldInfo& field : data.fields) put_field(fields, field.copy());
            continue;
        }
        PyObject *name = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(entry, &position, &name, &value)) put_field(fields, from_real(value));
    }
}

// Whether `value` is InitVar or InitVar[...], as dataclasses' _is_initvar
// tells: only a loaded dataclasses can have made one, so it is not imported
// to tell.
bool is_init_var(PyObject* value) {
    if (value == nullptr) return false;
    PyObject* dataclasses = PyDict_GetItemString(PyImport_GetModuleDict(), "dataclasses");
    if (dataclasses == nullptr) return false;
    Ref<> marker = Ref<>::steal(check(PyObject_GetAttrString(dataclasses, "InitVar")));
    return value == marker.get() || reinterpret_cast<PyObject*>(Py_TYPE(value)) == marker.get();
}

// Whether `value` is ClassVar, ClassVar[...] or KW_ONLY. Only loaded
// modules can have made one, so none is imported to tell. Borrowed modules
// from sys.modules.
bool special_value(PyObject* value) {
    if (value == nullptr) return false;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyObject* dataclasses = PyDict_GetItemString(modules, "dataclasses")) {
        Ref<> marker = Ref<>::steal(PyObject_GetAttrString(dataclasses, "_KW_ONLY_TYPE"));
        if (value == marker.get()) return true;
        if (PyType_Check(marker.get()) && check(PyObject_IsInstance(value, marker.get())) == 1)
            return true;
    }
    PyObject* typing = PyDict_GetItemString(modules, "typing");
    if (typing == nullptr) return false;
    Ref<> class_var = Ref<>::steal(PyObject_GetAttrString(typing, "ClassVar"));
    if (value == class_var.get()) return true;
    py::object origin;
    try {
        origin = attribute_or_null(value, name_of("__origin__"));
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
    return origin && origin.ptr() == class_var.get();
}

// A string annotation as dataclasses reads one: `[module.]name` at its start
// (its _MODULE_IDENTIFIER_RE), the name looked up in the class's module, and
// with a module part only when that module's entry is typing or dataclasses.
bool special_string(PyObject* cls, PyObject* text) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = 0;
    auto word_char = [&](Py_ssize_t i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
        return ch == '_' || Py_UNICODE_ISALNUM(ch);
    };
    auto space = [&](Py_ssize_t i) { return Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, i)); };
    auto word = [&](Py_ssize_t& i) {
        while (i < size && space(i)) ++i;
        Py_ssize_t begin = i;
        while (i < size && word_char(i)) ++i;
        return std::make_pair(begin, i);
    };
    auto [first_begin, first_end] = word(at);
    if (first_begin == first_end) return false;
    Py_ssize_t after = first_end;
    while (after < size && space(after)) ++after;
    Ref<> module_part, name;
    if (after < size && PyUnicode_READ_CHAR(text, after) == '.') {
        ++after;
        auto [second_begin, second_end] = word(after);
        if (second_begin != second_end) {
            module_part = Ref<>::steal(PyUnicode_Substring(text, first_begin, first_end));
            name = Ref<>::steal(PyUnicode_Substring(text, second_begin, second_end));
        }
    }
    if (!name) name = Ref<>::steal(PyUnicode_Substring(text, first_begin, first_end));
    Ref<> module_name = Ref<>::steal(PyObject_GetAttrString(cls, "__module__"));
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name.get());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject* ns = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
    if (ns == nullptr) return false;
    if (module_part) {
        PyObject* entry = PyDict_GetItemWithError(ns, module_part.get());
        if (entry == nullptr) return false;
        PyObject* modules = PyImport_GetModuleDict();
        if (entry != PyDict_GetItemString(modules, "typing") &&
            entry != PyDict_GetItemString(modules, "dataclasses"))
            return false;
    }
    // An InitVar named in a string is left to dataclasses too.
    PyObject* named = PyDict_GetItemWithError(ns, name.get());
    return special_value(named) || is_init_var(named);
}

bool special_annotation(PyObject* cls, PyObject* type) {
    if (PyUnicode_Check(type)) return special_string(cls, type);
    return special_value(type);
}

bool is_real_field(PyObject* value) {
    PyObject* dataclasses = PyDict_GetItemString(PyImport_GetModuleDict(), "dataclasses");
    if (dataclasses == nullptr) return false;
    Ref<> field_type = Ref<>::steal(PyObject_GetAttrString(dataclasses, "Field"));
    return check(PyObject_IsInstance(value, field_type.get())) == 1;
}

bool is_spec(PyObject* value) {
    return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(types().spec.ptr());
}

// Sets `name` unless the class body has it, as _set_new_attribute does.
void set_new(PyObject* cls, const char* name, PyObject* value) {
    if (own_entry(cls, name) != nullptr) return;
    set_class_attr(cls, name, value);
}

py::object method(PyObject* layout, MethodKind kind) {
    MethodObject* made = allocate<MethodObject>(types().method);
    made->vectorcall = method_call;
    made->layout = Ref<>::create(layout).release();
    made->kind = kind;
    PyObject_GC_Track(made);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(made));
}

py::object lazy(PyObject* layout, LazyKind kind) {
    LazyObject* made = allocate<LazyObject>(types().lazy);
    made->layout = Ref<>::create(layout).release();
    made->kind = kind;
    PyObject_GC_Track(made);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(made));
}

// One entry of a class's own annotations as the maker reads it. Borrowed
// from the annotations, which the class keeps.
struct Declared {
    PyObject* name;
    PyObject* type;  // null: a deferred value, made on first read
    bool init_var;
};

// The entries of `annotations` (a dict, or deferred annotations, which are
// read without making their values), in order.
std::vector<Declared> declared(PyObject* annotations) {
    std::vector<Declared> entries;
    if (annotations == nullptr) return entries;
    if (is_deferred(annotations) && pending_of(annotations) != nullptr) {
        for (const PendingAnnotation& entry : *pending_of(annotations))
            entries.push_back({entry.name.get(), entry.type.get(), entry.init_var});
        return entries;
    }
    PyObject *name = nullptr, *type = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(annotations, &position, &name, &type))
        entries.push_back({name, type, is_init_var(type)});
    return entries;
}

// Whether the native form covers the declaration: no option it leaves out,
// annotations in a plain dict (or deferred ones) with no ClassVar or KW_ONLY
// among them and no InitVar that is not an init parameter or has a factory,
// no dataclasses.Field as a default, and bases whose fields are plain or
// InitVars and not frozen. Asked before anything is changed, and without raising for
// a "no": a C++ exception at start-up pages in the unwinder for nothing.
bool natively_covered(PyObject* cls, const Options& options) {
    for (const Ref<>* unsupported : {&options.order, &options.unsafe_hash, &options.frozen,
                                     &options.slots, &options.weakref_slot}) {
        if (is_true(*unsupported)) return false;
    }
    PyObject* annotations = own_entry(cls, "__annotations__");
    if (annotations != nullptr && !PyDict_CheckExact(annotations) && !is_deferred(annotations))
        return false;
    for (const Declared& entry : declared(annotations)) {
        if (!entry.init_var && entry.type != nullptr && special_annotation(cls, entry.type))
            return false;
        py::object found = attribute_or_null(cls, entry.name);
        if (!found) continue;
        Ref<> value = Ref<>::steal(found.release().ptr());
        if (is_real_field(value.get())) return false;
        // dataclasses refuses an InitVar with a factory and passes an
        // init=False one to __post_init__ under a name __init__ never binds.
        if (entry.init_var && is_spec(value.get())) {
            const FieldInfo& info = *reinterpret_cast<SpecObject*>(value.get())->info;
            if (info.factory || !is_true(info.init)) return false;
        }
    }
    PyObject* name = nullptr;
    Py_ssize_t position = 0;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    py::str fields_name("__dataclass_fields__");
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro) - 1; i >= 1; --i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* entry = resolved_entry(base, fields_name.ptr());
        if (entry == nullptr ||
            Py_TYPE(entry) == reinterpret_cast<PyTypeObject*>(types().lazy.ptr()))
            continue;
        if (!PyDict_Check(entry)) return false;
        py::object params =
            py::getattr(reinterpret_cast<PyObject*>(base), "__dataclass_params__", py::none());
        if (params.is_none() || truthy(params.attr("frozen"))) return false;
        py::module_ dataclasses = cached_import("dataclasses");
        py::object plain = dataclasses.attr("_FIELD");
        py::object init_var = dataclasses.attr("_FIELD_INITVAR");
        PyObject* value = nullptr;
        position = 0;
        while (PyDict_Next(entry, &position, &name, &value)) {
            py::handle field(value);
            py::object kind = field.attr("_field_type");
            if (kind.is(plain)) continue;
            if (!kind.is(init_var) || !truthy(field.attr("init")) ||
                !field.attr("default_factory").is(dataclasses.attr("MISSING")))
                return false;
        }
    }
    return true;
}

// Makes the class; natively_covered said yes.
py::object make_natively(PyObject* cls, const Options& options) {
    PyObject* annotations = own_entry(cls, "__annotations__");
    auto data = std::make_unique<LayoutData>();
    data->init = is_true(options.init);
    data->repr = is_true(options.repr);
    data->eq = is_true(options.eq);
    base_fields(cls, data->fields);
    std::vector<std::pair<PyObject*, bool>> own;  // name, class attribute is a spec
    std::vector<Declared> entries = declared(annotations);
    for (const Declared& entry : entries) {
        PyObject* name = entry.name;
        Ref<> value;
        if (py::object found = attribute_or_null(cls, name))
            value = Ref<>::steal(found.release().ptr());
        FieldInfo field;
        bool from_spec = value && is_spec(value.get());
        if (from_spec) {
            field = reinterpret_cast<SpecObject*>(value.get())->info->copy();
        } else {
            if (value && Py_TYPE(value.get()) == &PyMemberDescr_Type) value = Ref<>();
            field.default_value = std::move(value);
            field.init = Ref<>::create(Py_True);
            field.repr = Ref<>::create(Py_True);
            field.hash = Ref<>::create(Py_None);
            field.compare = Ref<>::create(Py_True);
            field.metadata = Ref<>::create(Py_None);
        }
        field.name = interned(name);
        field.type = Ref<>::create(entry.type);
        if (entry.type == nullptr) field.type_source = Ref<>::create(annotations);
        field.init_var = entry.init_var;
        if (!field.kw_only) field.kw_only = options.kw_only.newReference();
        if (!field.init_var && field.default_value &&
            Py_TYPE(field.default_value.get())->tp_hash == PyObject_HashNotImplemented) {
            std::string text =
                "mutable default " +
                std::string(
                    py::str(reinterpret_cast<PyObject*>(Py_TYPE(field.default_value.get())))) +
                " for field " + text_of(name) + " is not allowed: use default_factory";
            PyErr_SetString(PyExc_ValueError, text.c_str());
            throw py::error_already_set();
        }
        own.emplace_back(field.name.get(), from_spec);
        put_field(data->fields, std::move(field));
    }
    // A spec without an annotation is a mistake dataclasses reports too.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    Py_ssize_t position = 0;
    PyObject *name = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &position, &name, &value)) {
        if (!is_spec(value)) continue;
        bool annotated = false;
        for (const Declared& entry : entries) {
            int same = PyObject_RichCompareBool(entry.name, name, Py_EQ);
            if (same < 0) throw py::error_already_set();
            annotated = annotated || same == 1;
        }
        if (!annotated) {
            raise_type_error(std::string(py::repr(name)) +
                             " is a field but has no type annotation");
        }
    }
    for (auto [own_name, from_spec] : own) {
        if (!from_spec) continue;
        for (const FieldInfo& field : data->fields) {
            if (field.name.get() != own_name) continue;
            if (field.default_value) {
                check(PyObject_SetAttr(cls, own_name, field.default_value.get()));
            } else {
                check(PyObject_DelAttr(cls, own_name));
            }
        }
    }
    for (std::size_t i = 0; i < data->fields.size(); ++i) {
        const FieldInfo& field = data->fields[i];
        if (!is_true(field.init)) continue;
        (is_true(field.kw_only) ? data->keyword : data->positional).push_back(i);
    }
    if (data->init) {
        bool seen_default = false;
        for (std::size_t index : data->positional) {
            const FieldInfo& field = data->fields[index];
            if (field.default_value || field.factory) {
                seen_default = true;
            } else if (seen_default) {
                raise_type_error("non-default argument " + std::string(py::repr(field.name.get())) +
                                 " follows default argument");
            }
        }
    }
    data->class_qualname = Ref<>::steal(PyObject_GetAttr(cls, types().qualname.ptr()));
    // hasattr: any error is a no.
    try {
        data->post_init = static_cast<bool>(attribute_or_null(cls, types().post_init));
    } catch (py::error_already_set&) {
        PyErr_Clear();
        data->post_init = false;
    }
    data->plan_init();

    Ref<> layout_object;
    {
        LayoutObject* made = allocate<LayoutObject>(types().layout);
        made->data = data.release();
        PyObject_GC_Track(made);
        layout_object = Ref<>::steal(reinterpret_cast<PyObject*>(made));
    }
    PyObject* layout = layout_object.get();
    set_plain_attr(cls, "__dataclass_params__", lazy(layout, LazyKind::params).ptr());
    set_plain_attr(cls, "__dataclass_fields__", lazy(layout, LazyKind::fields).ptr());
    // Whether the body gave a __hash__, before the methods are added; the
    // None that defining __eq__ leaves is no hash of its own.
    PyObject* class_hash = own_entry(cls, "__hash__");
    bool explicit_hash =
        class_hash != nullptr && !(class_hash == Py_None && own_entry(cls, "__eq__") != nullptr);
    LayoutData& kept = data_of(layout);
    if (kept.init) set_new(cls, "__init__", method(layout, MethodKind::init).ptr());
    if (kept.repr) set_new(cls, "__repr__", method(layout, MethodKind::repr).ptr());
    if (kept.eq) set_new(cls, "__eq__", method(layout, MethodKind::eq).ptr());
    if (kept.eq && !explicit_hash) set_class_attr(cls, "__hash__", Py_None);
    Ref<> doc = Ref<>::steal(check(PyObject_GetAttr(cls, name_of("__doc__"))));
    if (!truthy(doc.get())) set_class_attr(cls, "__doc__", lazy(layout, LazyKind::doc).ptr());
    if (is_true(options.match_args)) {
        Ref<> names = Ref<>::steal(PyTuple_New(static_cast<Py_ssize_t>(kept.positional.size())));
        for (std::size_t i = 0; i < kept.positional.size(); ++i) {
            PyObject* field_name = kept.fields[kept.positional[i]].name.get();
            Py_INCREF(field_name);
            PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), field_name);
        }
        if (own_entry(cls, "__match_args__") == nullptr)
            set_plain_attr(cls, "__match_args__", names.get());
    }
    // dataclasses always calls abc.update_abstractmethods. ABCMeta worked the
    // set out when it made the class, and only what was added since can
    // change it: a name of the set that this maker set.
    py::object abstract = attribute_or_null(cls, name_of("__abstractmethods__"));
    if (abstract && check(PyObject_IsTrue(abstract.ptr())) == 1) {
        bool touched = false;
        for (const char* added :
             {"__init__", "__repr__", "__eq__", "__hash__", "__match_args__", "__doc__"}) {
            touched = touched || check(PySequence_Contains(abstract.ptr(), name_of(added))) == 1;
        }
        if (touched) cached_import("abc").attr("update_abstractmethods")(py::handle(cls));
    }
    return py::reinterpret_borrow<py::object>(cls);
}

// The real decorator, after turning the class's field specs into real fields.
py::object make_really(PyObject* cls, PyObject* kwargs) {
    py::module_ dataclasses = cached_import("dataclasses");
    if (PyType_Check(cls)) {
        py::dict entries =
            py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls)->tp_dict);
        std::vector<std::pair<py::object, py::object>> specs;
        for (auto [key, value] : entries) {
            if (is_spec(value.ptr())) {
                FieldInfo* info = reinterpret_cast<SpecObject*>(value.ptr())->info;
                specs.emplace_back(py::reinterpret_borrow<py::object>(key),
                                   dataclasses.attr("field")(**spec_keywords(*info)));
            }
        }
        for (auto& [key, real] : specs) check(PyObject_SetAttr(cls, key.ptr(), real.ptr()));
    }
    py::dict keywords = kwargs == nullptr ? py::dict() : py::reinterpret_borrow<py::dict>(kwargs);
    return dataclasses.attr("dataclass")(py::handle(cls), **keywords);
}

py::object decorate(PyObject* cls, PyObject* kwargs) {
    Options options = options_from(kwargs);
    if (!PyType_Check(cls) || !natively_covered(cls, options)) return make_really(cls, kwargs);
    return make_natively(cls, options);
}

// The decorator `maker(**options)` returns: the options are its self.
PyObject* decorate_with(PyObject* kwargs, PyObject* cls) {
    try {
        return decorate(cls, kwargs == Py_None ? nullptr : kwargs).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyMethodDef decorate_def = {"wrap", decorate_with, METH_O, nullptr};

PyObject* maker_call(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        Py_ssize_t count = PyTuple_GET_SIZE(args);
        if (count > 1) raise_type_error("dataclass() takes at most 1 positional argument");
        if (count == 1 && PyTuple_GET_ITEM(args, 0) != Py_None) {
            return decorate(PyTuple_GET_ITEM(args, 0), kwargs).release().ptr();
        }
        options_from(kwargs);  // an unknown keyword fails here, as in dataclasses
        Ref<> kept =
            kwargs == nullptr ? Ref<>::steal(PyDict_New()) : Ref<>::steal(PyDict_Copy(kwargs));
        return c_function(decorate_def, kept.get()).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyMethodDef maker_def = {"dataclass",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&maker_call)),
                         METH_VARARGS | METH_KEYWORDS,
                         "Makes a class a dataclass, natively where the declaration allows."};
PyMethodDef field_def = {"field",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&make_spec)),
                         METH_VARARGS | METH_KEYWORDS, "A field of a dataclass made by the maker."};

// `name` is kept as the type's tp_name (3.11 does not copy it): a literal.
py::object heap_type(py::module_& extension, const char* name, int basicsize,
                     std::vector<PyType_Slot> slots, unsigned long flags) {
    slots.push_back({0, nullptr});
    PyType_Spec spec{name, basicsize, 0,
                     static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                               Py_TPFLAGS_DISALLOW_INSTANTIATION | flags),
                     slots.data()};
    py::object type = py::reinterpret_steal<py::object>(
        check(PyType_FromModuleAndSpec(extension.ptr(), &spec, nullptr)));
    return type;
}

}  // namespace

py::object dataclass_maker() { return types().maker; }

py::object deferred_annotations(std::initializer_list<DeferredAnnotation> entries) {
    auto pending = std::make_unique<std::vector<PendingAnnotation>>();
    for (const DeferredAnnotation& entry : entries) {
        Ref<> name = Ref<>::steal(check(PyUnicode_InternFromString(entry.name)));
        pending->push_back(
            {std::move(name), Ref<>::create(entry.type.ptr()), entry.make, entry.init_var});
    }
    auto* type = reinterpret_cast<PyTypeObject*>(types().annotations.ptr());
    Ref<> no_args = Ref<>::steal(check(PyTuple_New(0)));
    // dict's own tp_new makes the (empty) storage; the type refuses
    // instantiation from Python only.
    PyObject* made = check(PyDict_Type.tp_new(type, no_args.get(), nullptr));
    pending_of(made) = pending.release();
    return py::reinterpret_steal<py::object>(made);
}
py::object dataclass_field() { return types().field; }

// The common call of the node makers: every value by keyword, the names the
// interned field names themselves. Each step finds its value among the few
// keywords by identity; anything else (an unknown or missing name, a name
// equal but not identical) is left to init_body, which also raises. Returns
// whether it did the work; nothing is set when it did not.
bool init_by_interned_keywords(LayoutData& data, PyObject* self, PyObject* const* names,
                               PyObject* const* values, std::size_t count) {
    constexpr std::size_t kMost = 16;
    // InitVars' values go to __post_init__, which init_body calls with them.
    if (data.steps.size() > kMost || !data.post_init_args.empty()) return false;
    // A maker passes the same names in the same order call after call: the
    // places found for the last names are taken again (copied: a factory may
    // make another instance with other names meanwhile).
    std::ptrdiff_t places[kMost];
    bool same = data.last_keywords.size() == count &&
                std::equal(names, names + count, data.last_keywords.begin());
    if (same) {
        std::copy(data.last_places.begin(), data.last_places.end(), places);
    } else {
        std::size_t used = 0;
        for (std::size_t i = 0; i < data.steps.size(); ++i) {
            const LayoutData::Step& step = data.steps[i];
            places[i] = -1;
            if (step.parameter < 0) continue;
            for (std::size_t k = 0; k < count; ++k) {
                if (names[k] == step.name) {
                    places[i] = static_cast<std::ptrdiff_t>(k);
                    ++used;
                    break;
                }
            }
            if (places[i] < 0 && data.required[static_cast<std::size_t>(step.parameter)])
                return false;
        }
        if (used != count) return false;
        data.last_keywords.assign(names, names + count);
        data.last_places.assign(places, places + data.steps.size());
    }
    run_steps(data, self, [&](std::size_t i) -> PyObject* {
        return places[i] >= 0 ? values[places[i]] : nullptr;
    });
    return true;
}

py::object construct_natively(py::handle cls, PyObject* const* names, PyObject* const* values,
                              std::size_t count, bool* post_init_left) {
    if (!PyType_Check(cls.ptr())) return py::object();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) return py::object();
    if (type->tp_new != PyBaseObject_Type.tp_new) return py::object();
    const auto& known = types();
    PyObject* init = cpython::type_lookup(type, known.init_name.ptr());
    if (init == nullptr || Py_TYPE(init) != reinterpret_cast<PyTypeObject*>(known.method.ptr()))
        return py::object();
    auto* method = reinterpret_cast<MethodObject*>(init);
    if (method->kind != MethodKind::init) return py::object();
    Ref<> keep = Ref<>::create(init);  // the instance's code may replace the entry
    Ref<> no_args = Ref<>::steal(PyTuple_New(0));
    py::object self =
        py::reinterpret_steal<py::object>(check(type->tp_new(type, no_args.get(), nullptr)));
    LayoutData& data = data_of(method->layout);
    // Only init_body has the InitVars' values to call __post_init__ with.
    bool init_vars = !data.post_init_args.empty();
    if (init_vars || !init_by_interned_keywords(data, self.ptr(), names, values, count)) {
        init_body(data, self.ptr(), values, 0, names, static_cast<Py_ssize_t>(count), init_vars);
    }
    if (init_vars) {
        if (post_init_left != nullptr) *post_init_left = false;
        return self;
    }
    if (post_init_left == nullptr && data.post_init) {
        Ref<> done = Ref<>::steal(PyObject_CallMethodNoArgs(self.ptr(), types().post_init.ptr()));
    }
    if (post_init_left != nullptr) *post_init_left = data.post_init;
    return self;
}

void bind_dataclass_support(py::module_& extension) {
    Types& kept = types();
    kept.layout = heap_type(extension, "tessaro.reloader._DataclassLayout", sizeof(LayoutObject),
                            {{Py_tp_traverse, reinterpret_cast<void*>(layout_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(layout_clear)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<layout_clear>)}},
                            0);
    kept.method = heap_type(
        extension, "tessaro.reloader._DataclassMethod", sizeof(MethodObject),
        {{Py_tp_traverse, reinterpret_cast<void*>(&holder_traverse<MethodObject>)},
         {Py_tp_clear, reinterpret_cast<void*>(&holder_clear<MethodObject>)},
         {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<holder_clear<MethodObject>>)},
         {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
         {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
         {Py_tp_members, method_members},
         {Py_tp_getset, method_getset}},
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR);
    kept.lazy =
        heap_type(extension, "tessaro.reloader._DataclassAttribute", sizeof(LazyObject),
                  {{Py_tp_traverse, reinterpret_cast<void*>(&holder_traverse<LazyObject>)},
                   {Py_tp_clear, reinterpret_cast<void*>(&holder_clear<LazyObject>)},
                   {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<holder_clear<LazyObject>>)},
                   {Py_tp_descr_get, reinterpret_cast<void*>(lazy_get)}},
                  0);
    kept.spec = heap_type(extension, "tessaro.reloader._FieldSpec", sizeof(SpecObject),
                          {{Py_tp_traverse, reinterpret_cast<void*>(spec_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(spec_clear)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<spec_clear>)},
                           {Py_tp_repr, reinterpret_cast<void*>(spec_repr)}},
                          0);
    {
        std::vector<PyType_Slot> slots{
            {Py_tp_traverse, reinterpret_cast<void*>(annotations_traverse)},
            {Py_tp_dealloc, reinterpret_cast<void*>(annotations_dealloc)},
            {Py_tp_descr_get, reinterpret_cast<void*>(annotations_get)},
            {Py_tp_repr, reinterpret_cast<void*>(annotations_repr)},
            {Py_tp_iter, reinterpret_cast<void*>(annotations_iter)},
            {Py_tp_richcompare, reinterpret_cast<void*>(annotations_compare)},
            {Py_mp_length, reinterpret_cast<void*>(annotations_length)},
            {Py_mp_subscript, reinterpret_cast<void*>(annotations_subscript)},
            {Py_mp_ass_subscript, reinterpret_cast<void*>(annotations_assign)},
            {Py_sq_contains, reinterpret_cast<void*>(annotations_contains)},
            {Py_nb_or, reinterpret_cast<void*>(annotations_or)},
            {Py_nb_inplace_or, reinterpret_cast<void*>(annotations_inplace_or)},
            {Py_tp_methods, annotations_methods.data()},
            {0, nullptr}};
        PyType_Spec spec{"tessaro.reloader._DeferredAnnotations",
                         static_cast<int>(sizeof(AnnotationsObject)), 0,
                         static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                                   Py_TPFLAGS_DISALLOW_INSTANTIATION),
                         slots.data()};
        Ref<> bases = Ref<>::steal(check(PyTuple_Pack(1, &PyDict_Type)));
        kept.annotations = py::reinterpret_steal<py::object>(
            check(PyType_FromModuleAndSpec(extension.ptr(), &spec, bases.get())));
    }
    kept.maker = c_function(maker_def, py::handle(), extension.attr("__name__"));
    kept.field = c_function(field_def, py::handle(), extension.attr("__name__"));
    kept.post_init =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("__post_init__")));
    kept.class_name =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("__class__")));
    kept.qualname =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("__qualname__")));
    kept.init_name =
        py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString("__init__")));
}

}  // namespace ts
