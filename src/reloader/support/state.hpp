// The extension's module-wide state: one object, owned by the extension
// module and destroyed with it, so that no Python reference outlives the
// interpreter in a C++ static.
//
// Each subsystem keeps its own state in a slot: a default-constructible struct
// created on first use and destroyed, in reverse order of creation, when the
// extension module is freed (GIL held).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace ts {

namespace py = pybind11;

class State {
public:
    // Creates the state and ties its lifetime to the extension module.
    static void install(py::module_ extension);
    // The one state. Only valid while the extension module is alive.
    static State& get();

    // The slot of type T, created on first use. GIL: held (it also guards
    // the remembered slot below).
    template <class T>
    T& slot() {
        // The walks ask for some slots hundreds of thousands of times a
        // reload: each type remembers its slot in the state that made it.
        static Remembered remembered;
        if (remembered.state == serial_) return *static_cast<T*>(remembered.slot);
        T* value = nullptr;
        auto found = slots_.find(&typeid(T));
        if (found != slots_.end()) {
            value = static_cast<T*>(found->second->get());
        } else {
            auto holder = std::make_unique<Holder<T>>();
            value = &holder->value;
            slots_.emplace(&typeid(T), holder.get());
            order_.push_back(std::move(holder));
        }
        remembered.slot = value;
        remembered.state = serial_;
        return *value;
    }

    // The extension module object `tessaro.reloader`.
    py::module_ extension() const { return py::reinterpret_borrow<py::module_>(extension_); }

    ~State();

private:
    State();
    // Which state a remembered slot belongs to: states are numbered from 1,
    // so that one made after another at the same address is told apart.
    struct Remembered {
        std::uint64_t state = 0;
        void* slot = nullptr;
    };
    std::uint64_t serial_;

    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual void* get() = 0;
    };
    template <class T>
    struct Holder final : HolderBase {
        T value{};
        void* get() override { return &value; }
    };

    // Borrowed: the module owns this state, not the other way round.
    py::handle extension_;
    // By the address of the type's record: every slot is used from this one
    // library, so each type has one record, and the walks ask for slots
    // thousands of times per tree (a type_index hashes the mangled name).
    std::unordered_map<const std::type_info*, HolderBase*> slots_;
    std::vector<std::unique_ptr<HolderBase>> order_;
};

// Imports a module, caching the module object in the state. Use for modules
// the system calls often (logging, ast, inspect); GIL: held.
py::module_ cached_import(const char* name);

// Steps of the orderly exit, which ends the process with os._exit and so
// runs no atexit function: what a subsystem left for an idle moment (cache
// writes) is done then. Each step is added once and runs once, in the order
// added, and lets no error out. GIL: held.
void add_exit_step(void (*step)());
void run_exit_steps();

}  // namespace ts
