// _pykit_testing: a test-only extension that exposes the C++ layer's pieces
// (native functions of any signature, C++ coroutines) to the Python tests.
#include "pykit/pykit.hpp"

#include <stdexcept>
#include <string>

namespace {

using pykit::Args;
using pykit::Coro;
using pykit::Ref;

// All bound arguments, in declaration order.
Ref bound_arguments(Args a) {
    Ref result = pykit::check(PyTuple_New(static_cast<Py_ssize_t>(a.size())));
    // PyTuple_SET_ITEM takes over the reference, so the handle has to release it; otherwise its
    // destructor would drop a reference the tuple now owns.
    for (size_t i = 0; i < a.size(); ++i) PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), a[i].release());
    return result;
}

Coro bound_arguments_later(Args a) {
    // Imports asyncio itself because the function is built with globals chosen by the caller,
    // which need not contain that name.
    Ref asyncio = pykit::import_module("asyncio");
    Ref sleeping = pykit::call(pykit::attr(asyncio, "sleep"), 0);
    Ref ignored = co_await pykit::await(sleeping);
    // The arguments are read only after the suspension, so they must have survived it.
    co_return bound_arguments(a);
}

Ref first_argument(Args a) { return a[0]; }

Ref make_function_impl(Args a, bool coroutine) {
    std::string name(pykit::text_of(a.borrow(0)));
    std::string signature(pykit::text_of(a.borrow(1)));
    Ref globals = a[2];
    // The spec receives pointers into `name` and `signature`, so both strings must stay alive
    // until make_function has returned.
    pykit::FunctionSpec spec{name.c_str(), signature.c_str()};
    if (coroutine)
        spec.coro = bound_arguments_later;
    else
        spec.sync = bound_arguments;
    return pykit::make_function(globals.get(), spec);
}
Ref make_function(Args a) { return make_function_impl(a, false); }
Ref make_coroutine_function(Args a) { return make_function_impl(a, true); }

Ref make_first_argument(Args a) {
    std::string signature(pykit::text_of(a.borrow(0)));
    return pykit::make_function(a.borrow(1), pykit::FunctionSpec{"first", signature.c_str(), first_argument});
}

// Awaits asyncio.sleep(0) `count` times; returns the count.
Coro sleep_chain(Args a) {
    // Looks asyncio up in the module's globals, where the import at the start of body_testing puts
    // it.
    Ref sleep = pykit::attr(a.global("asyncio"), "sleep");
    long count = PyLong_AsLong(a.borrow(0));
    for (long i = 0; i < count; ++i) {
        // Each round needs a fresh coroutine object, since one can be awaited only once.
        Ref step = pykit::call(sleep, 0);
        Ref ignored = co_await pykit::await(step);
    }
    co_return pykit::integer(count);
}

Coro await_value(Args a) {
    Ref value = co_await pykit::await(a[0]);
    co_return value;
}

// Awaits; an exception comes back as ("raised", exc) instead of propagating.
Coro await_and_catch(Args a) {
    Ref caught;
    try {
        Ref value = co_await pykit::await(a[0]);
        co_return pykit::tuple({pykit::str("returned"), value});
    } catch (const pykit::Error& e) {
        caught = e.object();
    }
    co_return pykit::tuple({pykit::str("raised"), caught});
}

// Awaits; on a cancellation records it in `log`, awaits `cleanup`, then
// re-raises the very same exception object.
Coro cancel_then_cleanup(Args a) {
    Ref cancelled = pykit::attr(a.global("asyncio"), "CancelledError");
    // C++ forbids co_await inside a catch handler. The cancellation is therefore kept here and the
    // cleanup is awaited after the handler has ended.
    Ref pending;
    try {
        Ref value = co_await pykit::await(a[0]);
        co_return value;
    } catch (const pykit::Error& e) {
        // Anything but a cancellation leaves unchanged, with neither a log entry nor a cleanup.
        if (!e.matches(cancelled.get())) throw;
        pending = e.object();
    }
    Ref log = a[1];
    pykit::check(PyList_Append(log.get(), pending.get()));
    // If the cleanup itself raises, its error replaces the cancellation and the log holds only the
    // first entry.
    Ref cleaned = co_await pykit::await(a[2]);
    pykit::check(PyList_Append(log.get(), cleaned.get()));
    // Wraps the same exception object again, so its identity and traceback are kept.
    throw pykit::Error(pending);
}

Coro return_value(Args a) { co_return a[0]; }

Coro raise_value(Args a) {
    // Sets the given object itself as the current exception, so the awaiter can compare identity.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(a.borrow(0))), a.borrow(0));
    pykit::rethrow_current();
    // Never reached, but a co_return in the body is what makes this function a coroutine. The two
    // functions below need theirs for the same reason.
    co_return pykit::none();
}

Coro raise_stop_iteration(Args) {
    PyErr_SetNone(PyExc_StopIteration);
    pykit::rethrow_current();
    co_return pykit::none();
}

Coro throw_cpp_exception(Args) {
    // Not an Error, so set_python_error_from_current_exception would map it to a RuntimeError
    // carrying this text.
    throw std::runtime_error("a C++ failure");
    co_return pykit::none();
}

// Appends "destroyed" to a list when the C++ frame is torn down.
class DestructorProbe {
public:
    explicit DestructorProbe(Ref log) noexcept : log_(std::move(log)) {}
    ~DestructorProbe() {
        PyObject* text = PyUnicode_FromString("destroyed");
        // A destructor must not throw, perhaps in the middle of unwinding, so a failed append is
        // cleared rather than passed to check.
        if (text && PyList_Append(log_.get(), text) < 0) PyErr_Clear();
        Py_XDECREF(text);
    }
    // A copy would log "destroyed" a second time.
    DestructorProbe(const DestructorProbe&) = delete;
    DestructorProbe& operator=(const DestructorProbe&) = delete;

private:
    Ref log_;
};

Coro hold_probe(Args a) {
    // Lives in the coroutine frame across the await, so it logs when the body finishes or fails,
    // and also when a suspended frame is destroyed.
    DestructorProbe probe(a[1]);
    Ref value = co_await pykit::await(a[0]);
    co_return value;
}

// Awaits two things in sequence and returns both results.
Coro await_two(Args a) {
    Ref first = co_await pykit::await(a[0]);
    // Starts only once the first await has succeeded; an exception there skips it.
    Ref second = co_await pykit::await(a[1]);
    co_return pykit::tuple({first, second});
}


// The closure a function copy carries.
Ref closure_of(Args a) { return a.closure(); }

Ref attach_closure(Args a) { return pykit::with_closure(a.borrow(0), a[1]); }

// A native iterator over state [n]: yields n-1 down to 0, fails on a value
// of "boom" in the list's second slot once it is reached.
Ref count_down(PyObject* state) {
    // state[0] holds the whole progress of the iteration: [3] yields 2, 1 and 0, and the next call
    // finds 0 and stops.
    long n = PyLong_AsLong(PyList_GET_ITEM(state, 0));
    // -1 is both a legal value and the error marker, so only PyErr_Occurred can tell them apart.
    if (n == -1 && PyErr_Occurred()) pykit::rethrow_current();
    // An empty handle with no exception set means the iterator is exhausted.
    if (n <= 0) return {};
    // Only the presence of a second slot counts, not its value: a two-item list starting at 2
    // yields 1, then raises where 0 would have come. The counter stays at 1.
    if (PyList_GET_SIZE(state) > 1 && n == 1) pykit::raise(PyExc_RuntimeError, "boom");
    // PyList_SetItem takes over the new reference even when it fails, hence the release.
    pykit::check(PyList_SetItem(state, 0, pykit::integer(n - 1).release()));
    return pykit::integer(n - 1);
}

Ref countdown(Args a) { return pykit::make_iterator(a[0], count_down); }

// `list(iterable)`, looping with `next_item`.
Ref drain(Args a) {
    Ref items = pykit::check(PyList_New(0));
    // The loop below ends on an empty handle, not on a falsy item: Ref's bool tests the pointer,
    // so 0 or None is still appended.
    Ref iterator = pykit::check(PyObject_GetIter(a.borrow("iterable")));
    while (Ref item = pykit::next_item(iterator)) pykit::check(PyList_Append(items.get(), item.get()));
    return items;
}

// `with manager as value: return body(value)`, written with the C++ helpers.
Ref with_statement(Args a) {
    // Entering stays outside the try, so a manager that fails to enter is never asked to exit.
    pykit::Entered entered = pykit::enter_context(a[0]);
    Ref result;
    Ref failure;
    try {
        result = pykit::call(a[1], entered.value);
    } catch (const pykit::Error& e) {
        // Keeps the exception beyond the handler so that the exit call below can receive it and,
        // unless it is suppressed, the same object can be thrown again.
        failure = e.object();
    }
    if (failure) {
        if (pykit::exit_context(entered.exit, failure.get())) return pykit::str("suppressed");
        throw pykit::Error(failure);
    }
    // With no exception there is nothing to suppress, so the answer is ignored.
    pykit::exit_context(entered.exit, nullptr);
    return result;
}

Ref the_answer(Args) { return pykit::integer(42); }

}  // namespace

void body_testing(pykit::Module& m) {
    // Must stay bound under this name: sleep_chain and cancel_then_cleanup look it up in the
    // module's globals when they run.
    m.import("asyncio");
    m.def("make_function", "(name, signature, globals)", make_function, "A native function returning its bound arguments.");
    m.def("make_coroutine_function", "(name, signature, globals)", make_coroutine_function,
          "A native coroutine function returning its bound arguments after one sleep(0).");
    m.def("make_first_argument", "(signature, globals)", make_first_argument,
          "A native function returning its first argument.");
    m.async_def("sleep_chain", "(count)", sleep_chain);
    m.async_def("await_value", "(awaitable)", await_value);
    m.async_def("await_and_catch", "(awaitable)", await_and_catch);
    m.async_def("cancel_then_cleanup", "(awaitable, log, cleanup)", cancel_then_cleanup);
    m.async_def("return_value", "(value)", return_value);
    m.async_def("raise_value", "(exc)", raise_value);
    m.async_def("raise_stop_iteration", "()", raise_stop_iteration);
    m.async_def("throw_cpp_exception", "()", throw_cpp_exception);
    m.async_def("hold_probe", "(awaitable, log)", hold_probe);
    m.async_def("await_two", "(first, second)", await_two);
    m.def("closure_of", "(*args, **kwargs)", closure_of, "Returns the closure it carries (None for this one).");
    m.def("attach_closure", "(function, closure)", attach_closure, "A copy of `function` that carries `closure`.");
    m.def("countdown", "(state)", countdown, "A native iterator counting state[0] down to 0.");
    m.def("drain", "(iterable)", drain, "`list(iterable)`, written with `next_item`.");
    m.def("with_statement", "(manager, body)", with_statement, "`with manager as v: return body(v)` in C++.");
    // Both properties share one getter body and differ only in whether a signature is given.
    m.cls("Properties")
        .property("plain", the_answer, "A property whose getter is \"(self)\".")
        .property("typed", "(self) -> int", the_answer, "A property whose getter is annotated.")
        .build();
}

namespace {

// Has no method table, since body_testing binds the functions; the 0 after the docstring means no
// per-module state.
PyModuleDef testing_definition = {
    PyModuleDef_HEAD_INIT, "_pykit_testing", "Test hooks of the C++ layer (not part of the package).", 0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__pykit_testing() {
    // An exception from any step becomes a Python error and a NULL result, so the import fails
    // normally.
    return pykit::guarded([] {
        // Both initialisers run before body_testing, whose def and async_def calls create native
        // functions and coroutine functions.
        pykit::init_function_type();
        pykit::init_coroutine_types();
        pykit::Ref module = pykit::check(PyModule_Create(&testing_definition));
        pykit::Module m(module);
        body_testing(m);
        return module;
    });
}
