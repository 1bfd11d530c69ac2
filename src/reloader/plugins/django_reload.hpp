// What a hot reload must leave alone in a Django program's own registries,
// for the Django plug-in's reload hooks. Not a module of its own.
//
// A reload runs the file's new text in a throw-away module first (the trial
// run), and may build a scratch copy of a class to take a new method from.
// Each class statement of a model registers its class with Django's app
// registry, so the trial's classes replaced the live ones there (Django
// warning "Model ... was already registered. Reloading models is not
// advised"): apps.get_model() gave the trial's class, not the live one the
// engine patches in place, and every later save swapped it again. Its
// fields also put their descriptors on live classes (a relation's reverse
// accessor on its target), and the engine's comparison handed a changed
// field's descriptor, made for the trial's class, to the live class, whose
// _meta still had the old field: a half-applied model.
//
// - While a reload runs, on its thread, the registry takes no second class
//   for a model it held before the reload: the live class stays, and Django
//   never warns. A model new in this save is registered by the trial run,
//   then by the engine's run of its class statement in the live module,
//   whose class replaces the trial's without a warning.
// - After the reload, a model registered during it that its live module
//   does not bind (the trial's, when the reload failed or was rolled back)
//   leaves the registry.
// - When the reloaded file defines models, the live models' namespaces are
//   copied before the reload; afterwards an attribute whose Django object
//   now belongs to another model class than the registered one is put back
//   as it was. The engine does not change a model's fields in place: when it
//   said it did, the user is told that the change needs a restart.
// - Django's URL resolvers keep the reverse table they filled at the first
//   reverse(): after every reload their caches are cleared, so that a route
//   added or renamed by the save is found.
//
// Nothing of this runs before the program has loaded django.apps (or
// django.urls), and the namespaces are copied only for a file of models.
#pragma once

#include <pybind11/pybind11.h>

namespace ts::plugins {

namespace py = pybind11;

// on_before_reload of the Django plug-in, on the thread about to reload
// `path`; `plugin` reaches the core through its manager. Settles what a
// reload that never reached its end left. GIL: held; runs Python; may
// raise.
void django_before_reload(py::handle plugin, py::handle path);

// on_after_reload of the Django plug-in, with the actions the reload
// applied; before the page reload of the web-framework base. GIL: held;
// runs Python; may raise.
void django_after_reload(py::handle actions);

}  // namespace ts::plugins
