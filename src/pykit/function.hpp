// The native function type: a Python callable with a declared signature.
//
// A function is declared with its Python signature text, e.g.
//   "(self, file_path: str, *, timeout: float = DEFAULT_DOWNLOAD_TIMEOUT) -> bytes | None"
// which is compiled once, as a `def` in the module namespace, when the module
// body runs: defaults and annotations are evaluated exactly as Python would
// evaluate them at that point. Calls bind arguments the way CPython binds them
// (with its TypeError texts), and the body receives them as `Args`.
#pragma once

#include "pykit/ref.hpp"

#include <cstddef>
#include <string_view>

namespace pykit {

class Coro;
class Args;
struct FunctionObject;

using SyncBody = Ref (*)(Args);
using CoroBody = Coro (*)(Args);

// Upper bound of declared parameters (plus *args/**kwargs) of one function.
inline constexpr size_t kMaxParams = 24;

// The bound arguments of one call, in declaration order: positional
// parameters, then *args (a tuple), keyword-only ones, then **kwargs (a dict).
class Args {
public:
    // `values` are borrowed: they outlive the call (the caller's arguments,
    // the function's defaults, or the coroutine object's own slots).
    Args(PyObject* const* values, PyObject* function) noexcept : values_(values), function_(function) {}

    // A new reference to the argument at `index` / named `name`.
    Ref operator[](size_t index) const noexcept { return Ref::borrow(values_[index]); }
    Ref operator[](std::string_view name) const;
    PyObject* borrow(size_t index) const noexcept { return values_[index]; }
    PyObject* borrow(std::string_view name) const;
    Ref self() const noexcept { return Ref::borrow(values_[0]); }
    size_t size() const noexcept;

    // A global of the function's module, read now (as Python reads globals at
    // call time, so tests can patch them), falling back to the builtins.
    Ref global(const char* name) const;
    // The class whose body defined the function (what `super()` uses).
    Ref defining_class() const;
    // The state that `with_closure` attached to the function (None if none),
    // what a nested `def` would find in its closure cells.
    Ref closure() const;
    PyObject* function() const noexcept { return function_; }

private:
    PyObject* const* values_;
    PyObject* function_;
};

struct FunctionSpec {
    const char* name;
    const char* signature;  // "(a, b=1, *, c: int) -> str"
    SyncBody sync = nullptr;
    CoroBody coro = nullptr;
    const char* doc = nullptr;
    const char* qualname = nullptr;  // defaults to name
};

// Creates a native function; `globals` is the defining module's namespace.
Ref make_function(PyObject* globals, const FunctionSpec& spec);

// A copy of the native function `prototype` that carries `closure`: the same
// signature, body, globals and attributes, made without compiling the
// signature again. It is how a body makes a function per call (decorators,
// callbacks) while the state stays visible to the garbage collector.
Ref with_closure(PyObject* prototype, Ref closure);

bool is_function(PyObject* o) noexcept;
// Records the class that defines the function (after the class is created).
void set_defining_class(PyObject* function, PyObject* cls) noexcept;

// Prepares the type; called once per process by the layer's set-up.
void init_function_type();

}  // namespace pykit
