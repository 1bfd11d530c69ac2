#include "plugins/django_reload.hpp"

#include <string>
#include <string_view>

#include "context/logging_facility.hpp"
#include "context/lookup.hpp"
#include "support/ref.hpp"
#include "support/state.hpp"

namespace ts::plugins {

namespace {

constexpr const char* kRegistryModule = "django.apps.registry";
constexpr const char* kUrlsModule = "django.urls";
constexpr const char* kAnonymiserModule = "tessaro.reloader.runtime_utils.path_anonymiser";

// Between a reload's two hooks. Reloads run one at a time on the watcher's
// thread; `running` stays set when a reload fails before its end (the core
// calls no hook then), and the next reload's first hook settles what that
// one left.
struct DjangoReload {
    DjangoReload() {}
    py::object registry;  // the Apps whose register_model is wrapped, or null
    bool running = false;
    unsigned long thread = 0;
    py::list added;       // (app label, model name) first registered during the reload
    py::list classes;     // live model classes whose namespaces were copied
    py::list namespaces;  // those copies, in the same order
};

DjangoReload& reload_state() { return State::get().slot<DjangoReload>(); }

bool on_reload_thread() {
    const DjangoReload& state = reload_state();
    return state.running && state.thread == PyThread_get_thread_ident();
}

bool contains(py::handle container, py::handle item) {
    return check(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

// --- the registry ---------------------------------------------------------------

// Apps.register_model(app_label, model) of the program's registry. Off the
// reload's thread it is Django's own. Django warns, and replaces its entry,
// when a class of the same module and name comes again: that is a trial or
// scratch run of a live model (kept out), or the live module's run of a
// model the trial run brought (it takes the trial's place, unwarned).
py::object register_model(py::handle registry, py::handle original, py::object app_label,
                          py::object model) {
    if (!on_reload_thread()) return original(app_label, model);
    DjangoReload& state = reload_state();
    py::object models = registry.attr("all_models")[app_label];
    py::object name = model.attr("_meta").attr("model_name");
    py::object current = models.attr("get")(name);
    py::tuple key = py::make_tuple(app_label, name);
    if (current.is_none()) {
        state.added.append(key);
        return original(app_label, model);
    }
    bool again = !current.is(model) &&
                 py::object(current.attr("__module__")).equal(model.attr("__module__")) &&
                 py::object(current.attr("__name__")).equal(model.attr("__name__"));
    if (!again) return original(app_label, model);
    if (!contains(state.added, key)) return py::none();
    models.attr("__delitem__")(name);
    return original(app_label, model);
}

// On the instance, so that only the program's registry is concerned (the
// migrations' registries are Apps too).
void wrap_registry(py::object registry) {
    DjangoReload& state = reload_state();
    if (state.registry && state.registry.is(registry)) return;
    py::object original = registry.attr("register_model");
    registry.attr("register_model") = py::cpp_function(
        [registry, original](py::object app_label, py::object model) {
            return register_model(registry, original, std::move(app_label), std::move(model));
        },
        py::name("register_model"), py::arg("app_label"), py::arg("model"));
    state.registry = registry;
}

// Whether the live module binds `cls` under its qualified name.
bool bound_in_live_module(py::handle cls) {
    py::object found = cached_import("sys").attr("modules").attr("get")(cls.attr("__module__"));
    for (py::handle part : py::str(cls.attr("__qualname__")).attr("split")(".")) {
        if (found.is_none()) return false;
        found = py::getattr(found, part, py::none());
    }
    return found.is(cls);
}

// Whether `cls` is a model of the live program: one its live module binds,
// or the model made for a many-to-many field (its module binds none) of
// such a model.
bool live_model(py::handle cls) {
    py::object creator = py::getattr(cls.attr("_meta"), "auto_created", py::none());
    if (PyType_Check(creator.ptr())) return live_model(creator);
    return bound_in_live_module(cls);
}

// Drops the models first registered during the reload that are not the
// live program's: the trial run's, when the engine's run of their class
// statement did not follow (a failed or rolled-back reload).
bool drop_trial_models(DjangoReload& state) {
    py::list added = state.added;
    state.added = py::list();
    bool dropped = false;
    py::object all_models = state.registry.attr("all_models");
    for (py::handle key : added) {
        py::object models = all_models.attr("get")(key[py::int_(0)]);
        if (models.is_none()) continue;
        py::object cls = models.attr("get")(key[py::int_(1)]);
        if (cls.is_none() || live_model(cls)) continue;
        models.attr("pop")(key[py::int_(1)]);
        dropped = true;
    }
    return dropped;
}

// --- the live models' namespaces --------------------------------------------------

// Whether the reloaded file holds a registered model: only then can its
// trial run touch the live models.
bool defines_models(py::handle plugin, py::handle path, py::handle registry) {
    py::object core = plugin.attr("manager").attr("core");
    py::object modules = py::getattr(core, "module_registry", py::none());
    if (modules.is_none()) return false;
    py::object names = modules[path];
    if (!truthy(names)) return false;
    for (py::handle models : registry.attr("all_models").attr("values")()) {
        for (py::handle cls : models.attr("values")()) {
            if (contains(names, cls.attr("__module__"))) return true;
        }
    }
    return false;
}

void copy_namespaces(DjangoReload& state) {
    py::object dict_type = cached_import("builtins").attr("dict");
    state.classes = py::list();
    state.namespaces = py::list();
    for (py::handle models : state.registry.attr("all_models").attr("values")()) {
        for (py::handle cls : models.attr("values")()) {
            state.classes.append(cls);
            state.namespaces.append(dict_type(cls.attr("__dict__")));
        }
    }
}

// An object of a Django class (a field descriptor, a manager's descriptor,
// a model's Options), as opposed to the user's own values.
bool is_django_object(py::handle value) {
    for (py::handle base : py::type::handle_of(value).attr("__mro__")) {
        py::object module = py::getattr(base, "__module__", py::none());
        if (!PyUnicode_Check(module.ptr())) continue;
        std::string name = py::str(module);
        if (std::string_view(name).substr(0, 7) == "django.") return true;
    }
    return false;
}

// The model a Django object on a model class is made for: a descriptor's
// field's, a reverse accessor's relation's, a manager's, an Options'.
py::object owner_of(py::handle value) {
    for (const char* link : {"field", "related", "rel", "manager"}) {
        py::object part = py::getattr(value, link, py::none());
        if (part.is_none()) continue;
        if (std::string_view(link) == "related" || std::string_view(link) == "rel")
            part = py::getattr(part, "field", py::none());
        return py::getattr(part, "model", py::none());
    }
    return py::getattr(value, "model", py::none());
}

// Made for a model class of the program's registry that is not the
// registered one: a trial or scratch run's (abstract models are never
// registered).
bool of_another_model(py::handle value, py::handle registry) {
    if (!is_django_object(value)) return false;
    py::object owner = owner_of(value);
    if (!PyType_Check(owner.ptr())) return false;
    py::object meta = py::getattr(owner, "_meta", py::none());
    if (meta.is_none() || truthy(py::getattr(meta, "abstract", py::bool_(false))) ||
        !py::getattr(meta, "apps", py::none()).is(registry)) {
        return false;
    }
    py::object models = registry.attr("all_models").attr("get")(meta.attr("app_label"));
    py::object registered =
        models.is_none() ? py::none() : models.attr("get")(meta.attr("model_name"));
    return !registered.is(owner);
}

// Whether two field descriptors stand for the same field definition: what
// Django would write into a migration for each (path, arguments). A save
// that puts a refused field change back compares the trial's field with the
// live one, which its text is again; a field Django cannot deconstruct
// counts as changed.
bool same_field_definition(py::handle live, py::handle trial) {
    py::object live_field = py::getattr(live, "field", py::none());
    py::object trial_field = py::getattr(trial, "field", py::none());
    if (live_field.is_none() || trial_field.is_none()) return false;
    auto definition = [](py::handle field) {
        py::tuple parts = field.attr("deconstruct")();
        return py::make_tuple(parts[1], parts[2], parts[3]);
    };
    try {
        return definition(live_field).equal(definition(trial_field));
    } catch (py::error_already_set&) {
        return false;
    }
}

// Puts back what the reload changed on the live models that is made for
// another model class, and what it removed of their own Django objects.
// Returns the dotted names put back whose definition the save changed.
py::list restore_namespaces(DjangoReload& state) {
    py::list restored;
    py::list classes = state.classes;
    py::list namespaces = state.namespaces;
    state.classes = py::list();
    state.namespaces = py::list();
    py::object dict_type = cached_import("builtins").attr("dict");
    for (size_t i = 0; i < classes.size(); ++i) {
        py::handle cls = classes[i];
        py::dict before = namespaces[i];
        py::dict now = dict_type(cls.attr("__dict__"));
        auto note = [&](py::handle key) {
            restored.append(
                py::str("{}.{}.{}").format(cls.attr("__module__"), cls.attr("__qualname__"), key));
        };
        for (auto [key, old] : before) {
            PyObject* current = PyDict_GetItemWithError(now.ptr(), key.ptr());
            if (current == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (current == old.ptr()) continue;
            bool put_back = current == nullptr
                                ? is_django_object(old) && !of_another_model(old, state.registry)
                                : of_another_model(current, state.registry);
            if (!put_back) continue;
            py::setattr(cls, key, old);
            if (current == nullptr || !same_field_definition(old, py::handle(current))) note(key);
        }
        for (auto [key, value] : now) {
            if (before.contains(key) || !of_another_model(value, state.registry)) continue;
            py::delattr(cls, key);
            note(key);
        }
    }
    return restored;
}

// What a reload that never reached its end left, and what this one did:
// the trial's models out of the registry, the live models as they were.
py::list settle(DjangoReload& state) {
    state.running = false;
    if (!state.registry) return py::list();
    bool dropped = drop_trial_models(state);
    py::list restored = restore_namespaces(state);
    if (dropped || py::len(restored) != 0) state.registry.attr("clear_cache")();
    return restored;
}

// The restored names the reload said it changed: changes of a model's
// fields or options that only a restart brings.
void tell_restart_needed(py::list restored, py::handle actions) {
    py::set changed;
    for (py::handle action : actions) {
        py::object target = py::getattr(action, "obj", py::none());
        py::object name = py::getattr(target, "full_name", py::none());
        if (!name.is_none()) changed.add(py::str(name));
    }
    py::list names;
    for (py::handle name : restored) {
        if (changed.contains(name)) names.append(name);
    }
    if (py::len(names) == 0) return;
    py::str listed = py::str(", ").attr("join")(names);
    py::str text = py::str(
                       "Tessaro cannot change the fields and managers of a Django model in place: "
                       "the change to {} was not applied; restart the program to use it.")
                       .format(listed);
    py::object anonymiser = cached_import(kAnonymiserModule).attr("path_anonymiser");
    py::list shown;
    for (py::handle name : names) shown.append(anonymiser.attr("anonymise_dotted_name")(name));
    py::dict fields;
    fields["reason"] = py::str("Changed Django model definition");
    fields["names"] = shown;
    shared_logger().attr("message")(text, py::arg("extra") = fields, py::arg("print_error") = true);
}

}  // namespace

void django_before_reload(py::handle plugin, py::handle path) {
    py::object module = module_if_loaded(kRegistryModule);
    // Still being imported (by the program's thread) when it has no
    // registry yet: no model can have registered.
    py::object registry =
        module.is_none() ? py::object(py::none()) : py::getattr(module, "apps", py::none());
    if (registry.is_none()) return;
    DjangoReload& state = reload_state();
    if (state.running) settle(state);
    wrap_registry(registry);
    if (defines_models(plugin, path, registry)) copy_namespaces(state);
    state.thread = PyThread_get_thread_ident();
    state.running = true;
}

void django_after_reload(py::handle actions) {
    DjangoReload& state = reload_state();
    if (state.running) tell_restart_needed(settle(state), actions);
    py::object urls = module_if_loaded(kUrlsModule);
    py::object clear =
        urls.is_none() ? py::object(py::none()) : py::getattr(urls, "clear_url_caches", py::none());
    if (!clear.is_none()) clear();
}

}  // namespace ts::plugins
