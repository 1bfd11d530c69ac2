#include "support/state.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "support/ref.hpp"

namespace ts {

namespace {

State* g_state = nullptr;
std::uint64_t g_states_made = 0;

struct ImportCache {
    std::unordered_map<std::string, py::module_> modules;
};

struct ExitSteps {
    std::vector<void (*)()> steps;
};

}  // namespace

State::State() : serial_(++g_states_made) {}

void State::install(py::module_ extension) {
    if (g_state != nullptr) throw py::import_error("tessaro.reloader is already initialised");
    auto* state = new State();
    state->extension_ = extension;
    g_state = state;
    // The capsule is the only owner; the module frees it at interpreter
    // shutdown, while the GIL is held and Python objects may still be freed.
    py::capsule owner(state, [](void* ptr) {
        auto* doomed = static_cast<State*>(ptr);
        if (g_state == doomed) g_state = nullptr;
        delete doomed;
    });
    extension.attr("_state") = owner;
}

State& State::get() {
    TS_CHECK(g_state != nullptr,
             "the extension's state is reached only between its registration and its teardown");
    return *g_state;
}

State::~State() {
    // Slots go in reverse order of creation: later slots may refer to
    // earlier ones.
    slots_.clear();
    while (!order_.empty()) order_.pop_back();
}

void add_exit_step(void (*step)()) {
    auto& steps = State::get().slot<ExitSteps>().steps;
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
}

void run_exit_steps() {
    std::vector<void (*)()> steps;
    steps.swap(State::get().slot<ExitSteps>().steps);
    for (auto step : steps) step();
}

py::module_ cached_import(const char* name) {
    auto& cache = State::get().slot<ImportCache>();
    auto found = cache.modules.find(name);
    if (found != cache.modules.end()) return found->second;
    py::module_ module = py::module_::import(name);
    cache.modules.emplace(name, module);
    return module;
}

}  // namespace ts
