// Module machinery: one extension file serves a whole package.
//
// The interpreter's extension loader only finds the PyInit_ function named
// after the file, and several of our sub-modules share a last name, so every
// module other than the root is made by our own finder and loader from its
// row in the module table. Module bodies are C++ routines that run the
// module's statements in source order on a `Module`.
#pragma once

#include "pykit/classes.hpp"
#include "pykit/function.hpp"
#include "pykit/ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace pykit {

class Module;
using ModuleBody = void (*)(Module&);

enum class ModuleKind { package, module };

struct ModuleRow {
    const char* name;  // full dotted name, e.g. "halvo_sandbox.base"
    ModuleKind kind;
    const char* doc;   // the module docstring (None when null)
    ModuleBody body;   // the module's own statements
};

// The module object while its body runs, with the statements a body needs.
class Module {
public:
    Module(Ref module, size_t row) noexcept;
    // A module outside the table (an extension of its own).
    explicit Module(Ref module) noexcept : Module(std::move(module), kNoRow) {}

    PyObject* object() const noexcept { return module_.get(); }
    PyObject* globals() const noexcept { return globals_; }
    // The module's full name as loaded (the package may have been re-rooted).
    std::string name() const;

    // `import name` (binds the top-level package); returns what it bound.
    Ref import(const char* name);
    // `import name as alias`; returns the module.
    Ref import_as(const char* name, const char* alias);
    // `from module import name [as alias]`; returns the value.
    Ref from_import(const char* module, const char* name, const char* alias = nullptr);
    void from_import(const char* module, std::initializer_list<const char*> names);

    void set(const char* name, const Ref& value);
    Ref get(const char* name) const;
    // Evaluates an expression in the module namespace.
    Ref eval(const char* expression) const;
    // `def name<signature>: …` with a C++ body; binds and returns the function.
    Ref def(const char* name, const char* signature, SyncBody body, const char* doc = nullptr);
    Ref async_def(const char* name, const char* signature, CoroBody body, const char* doc = nullptr);
    ClassBuilder cls(const char* name, std::initializer_list<Ref> bases = {}) { return ClassBuilder(*this, name, bases); }
    // `__all__ = [...]`, in the given order.
    void all(std::initializer_list<const char*> names);

private:
    static constexpr size_t kNoRow = static_cast<size_t>(-1);
    std::string resolve(const char* name) const;
    Ref module_;
    PyObject* globals_;
    size_t row_;
};

// Registers the package's module table (row 0 is the root package). Called by
// the extension's init function before anything else.
void set_module_table(const ModuleRow* rows, size_t count);

// The execution slot of the root module definition.
int exec_root_module(PyObject* module);

}  // namespace pykit
