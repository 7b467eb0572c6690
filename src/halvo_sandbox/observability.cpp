// halvo_sandbox.observability: optional tracing of the sandbox lifecycle.
#include "halvo_sandbox/modules.hpp"

namespace halvo_sandbox {
namespace {

using pykit::Args;
using pykit::Coro;
using pykit::Ref;

// The closures below, by position. Each wrapper also keeps the module's own
// `_start_span`, to know when it may open the span without that indirection.
enum TracedSlot { traced_decorator, traced_async_wrapper, traced_sync_wrapper, traced_start_span };
// Positions in the tuple that `traced` builds for each decoration. The enum and that tuple must be
// reordered together, since nothing checks that they agree.
enum DecoratorSlot { decorator_name, decorator_attrs, decorator_async_wrapper, decorator_sync_wrapper, decorator_start_span };
// Positions in the tuple that `decorator` builds for each decorated function, under the same rule.
enum WrapperSlot { wrapper_func, wrapper_name, wrapper_attrs, wrapper_start_span };

// Returns a borrowed pointer without checking type or bounds, so the closure must be a tuple of
// the expected length and outlive the use of the pointer.
PyObject* slot(const Ref& closure, Py_ssize_t index) { return PyTuple_GET_ITEM(closure.get(), index); }
Ref slot_ref(const Ref& closure, Py_ssize_t index) { return Ref::borrow(slot(closure, index)); }

// Reads the flag from the module's globals on every call, so a change to it applies from the next
// span on.
bool tracing_available(const Args& a) { return pykit::truthy(a.global("_TRACING_AVAILABLE").get()); }

// Opens the tracer's span as the current span and applies the attributes.
// An empty `exit` in the result means the span context is already left (it
// suppressed a failure of the attributes); the caller's block then runs
// outside it, as it would after a generator's `with` had ended.
pykit::Entered enter_tracer_span(const Args& a, const Ref& name, const Ref& attrs) {
    Ref manager = pykit::call_method(a.global("_tracer"), "start_as_current_span", name);
    pykit::Entered entered = pykit::enter_context(manager);
    Ref failure;
    // The failure is carried out of the handler and dealt with below, so that the span that has
    // just been entered is always given its exit call when setting the attributes fails.
    try {
        pykit::call(a.global("_apply_attrs"), entered.value, attrs);
    } catch (const pykit::Error& e) {
        failure = e.object();
    }
    if (failure) {
        // The span records the failure and ends; the operation never runs.
        if (!pykit::exit_context(entered.exit, failure.get())) throw pykit::Error(failure);
        return pykit::Entered(Ref(), entered.value);
    }
    return entered;
}

// ---- _SpanScope: the context manager that `_start_span` returns ----------------

Ref scope_init(Args a) {
    Ref self = a.self();
    pykit::set_attr(self.get(), "_name", a["name"]);
    pykit::set_attr(self.get(), "_attrs", a["attrs"]);
    // `None` marks a scope with nothing to leave. `scope_enter` replaces it only when a span is
    // really open.
    pykit::set_attr(self.get(), "_exit", pykit::none());
    return pykit::none();
}

Ref scope_enter(Args a) {
    // Read on entry, not when the operation was decorated.
    if (!tracing_available(a)) return pykit::none();
    Ref self = a.self();
    pykit::Entered entered = enter_tracer_span(a, pykit::attr(self, "_name"), pykit::attr(self, "_attrs"));
    // With tracing off, or with a span already left, `_exit` remains `None` and `scope_exit` has
    // nothing to do.
    if (entered.exit) pykit::set_attr(self.get(), "_exit", entered.exit);
    return entered.value;
}

// Goes by what happened on entry, not by the current state of the tracing flag, so switching
// tracing on or off inside the block cannot unbalance entry and exit.
Ref scope_exit(Args a) {
    Ref self = a.self();
    Ref exit = pykit::attr(self, "_exit");
    if (exit.is_none()) return pykit::boolean(false);
    // Cleared before the call, so a second `__exit__` cannot end the same span twice, even if the
    // first one raises.
    pykit::set_attr(self.get(), "_exit", pykit::none());
    Ref exc_type = a["exc_type"];
    Ref suppressed = pykit::call(exit, exc_type, a["exc_value"], a["traceback"]);
    // Reports suppression only when there was an exception; on a normal exit the answer is false
    // whatever the span's own exit returned.
    return pykit::boolean(!exc_type.is_none() && pykit::truthy(suppressed.get()));
}

// Only creates the scope object. No span is opened until the caller enters it.
Ref start_span(Args a) { return pykit::call(a.global("_SpanScope"), a["name"], a["attrs"]); }

// ---- traced ---------------------------------------------------------------------

Ref traced(Args a) {
    // The closure holds the function prototypes stored when the module was loaded, and `state`
    // adds what belongs to one decoration. `traced("x", k=1)` gives a tuple that starts with "x"
    // and `{"k": 1}`, followed by the two wrapper prototypes and the module's own `_start_span`,
    // in the order of `DecoratorSlot`.
    Ref prototypes = a.closure();
    Ref state = pykit::tuple({a["name"], a["static_attrs"], slot_ref(prototypes, traced_async_wrapper),
                              slot_ref(prototypes, traced_sync_wrapper), slot_ref(prototypes, traced_start_span)});
    return pykit::with_closure(slot(prototypes, traced_decorator), state);
}

Ref decorator(Args a) {
    Ref state = a.closure();
    Ref func = a["func"];
    // The kind of wrapper is chosen once, when decorating. A plain function that merely returns an
    // awaitable counts as synchronous, so its span ends when the awaitable is returned, not when
    // it has been awaited.
    Ref is_coroutine = pykit::call(pykit::attr(a.global("inspect"), "iscoroutinefunction"), func);
    PyObject* prototype = slot(state, pykit::truthy(is_coroutine.get()) ? decorator_async_wrapper : decorator_sync_wrapper);
    Ref wrapper = pykit::with_closure(prototype, pykit::tuple({func, slot_ref(state, decorator_name),
                                                               slot_ref(state, decorator_attrs),
                                                               slot_ref(state, decorator_start_span)}));
    // `functools.wraps` copies the name, docstring and other metadata of the original function and
    // sets `__wrapped__`, so introspection sees the decorated operation.
    Ref wraps = pykit::call(pykit::attr(a.global("functools"), "wraps"), func);
    return pykit::call(wraps, wrapper);
}

// The span of one call, as `with _start_span(name, **static_attrs):` opens it.
// With the module's own `_start_span` the same steps run without its
// context-manager object, and nothing at all is entered while tracing is off
// (an empty `exit`); a replaced `_start_span` is entered as it is.
pykit::Entered open_span(const Args& a, const Ref& state) {
    // Looked up on every call and compared by identity with the function saved at load time.
    // Rebinding `_start_span` in the module therefore affects functions that were decorated
    // earlier.
    Ref start_span = a.global("_start_span");
    if (start_span.is(slot(state, wrapper_start_span))) {
        if (!tracing_available(a)) return pykit::Entered(Ref(), pykit::none());
        return enter_tracer_span(a, slot_ref(state, wrapper_name), slot_ref(state, wrapper_attrs));
    }
    // The name is the only positional argument and the static attributes become keywords, matching
    // the signature of `_start_span`.
    Ref name = pykit::tuple({slot_ref(state, wrapper_name)});
    Ref manager = pykit::call_star(start_span.get(), name.get(), slot(state, wrapper_attrs));
    return pykit::enter_context(manager);
}

// The wrapped call with the wrapper's own arguments, passed through unchanged.
Ref call_wrapped(const Args& a, const Ref& state) {
    PyObject* kwargs = a.borrow("kwargs");
    // An empty keyword dict is passed as null, which means no keywords. The size macro does no
    // type check; it relies on `kwargs` being the dict of a `**kwargs` parameter.
    return pykit::call_star(slot(state, wrapper_func), a.borrow("args"), PyDict_GET_SIZE(kwargs) ? kwargs : nullptr);
}

// Leaves the span: with the failure, re-raised unless the span context
// suppresses it, or normally, handing on the result.
Ref close_span(const pykit::Entered& span, const Ref& failure, const Ref& result) {
    // No span context is open here, either because tracing is off or because the context was
    // already left, so the outcome is handed on untouched.
    if (!span.exit) {
        if (failure) throw pykit::Error(failure);
        return result;
    }
    if (!failure) {
        // The return value is ignored because without an exception there is nothing to suppress.
        // An exception raised by the exit itself still reaches the caller.
        pykit::exit_context(span.exit, nullptr);
        return result;
    }
    // A suppressed failure leaves no result, so the call returns `None`, like a Python function
    // whose `with` block swallowed the exception.
    if (pykit::exit_context(span.exit, failure.get())) return pykit::none();
    throw pykit::Error(failure);
}

Ref sync_wrapper(Args a) {
    Ref state = a.closure();
    // Opened before the `try`, so a failure to open the span goes straight to the caller and is
    // not treated as a failure of the wrapped call, which then does not run.
    pykit::Entered span = open_span(a, state);
    Ref result;
    Ref failure;
    try {
        result = call_wrapped(a, state);
    } catch (const pykit::Error& e) {
        failure = e.object();
    }
    // Closing happens after the handler, so an error raised while leaving the span is not caught
    // and passed to the same span a second time.
    return close_span(span, failure, result);
}

Coro async_wrapper(Args a) {
    // Held as a local of the coroutine, so the closure tuple, and the pointers borrowed from it,
    // stay alive across suspensions.
    Ref state = a.closure();
    // Opened when the coroutine starts running, current across every await
    // of the wrapped call, ended when that call returns or raises.
    pykit::Entered span = open_span(a, state);
    Ref result;
    Ref failure;
    try {
        // Creating the awaitable is inside the `try` as well, so a call that fails before its
        // first await is recorded on the span too.
        Ref awaitable = call_wrapped(a, state);
        Ref value = co_await pykit::await(awaitable);
        result = std::move(value);
    } catch (const pykit::Error& e) {
        failure = e.object();
    }
    // The span is closed only after the awaited call has finished, in the same way as in
    // `sync_wrapper`.
    co_return close_span(span, failure, result);
}

// ---- current-span attributes ------------------------------------------------------

Ref set_current_span_attributes(Args a) {
    // This test must come first: with tracing off, `trace` is `None` and has no
    // `get_current_span`.
    if (!pykit::truthy(a.global("_TRACING_AVAILABLE").get())) return pykit::none();
    Ref span = pykit::call_method(a.global("trace"), "get_current_span");
    if (span.is_none()) return pykit::none();
    // Outside any span OpenTelemetry returns a placeholder span that does not record, so this
    // check covers that case as well as unsampled spans.
    Ref recording = pykit::call_method(span, "is_recording");
    if (!pykit::truthy(recording.get())) return pykit::none();
    pykit::call(a.global("_apply_attrs"), span, a["attrs"]);
    return pykit::none();
}

Ref apply_attrs(Args a) {
    Ref span = a["span"];
    Ref items = pykit::call_method(a["attrs"], "items");
    Ref iterator = pykit::check(PyObject_GetIter(items.get()));
    // `PyIter_Next` returns null both at the end and on an error; the check after the loop tells
    // the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref pair = pykit::check(PySequence_Tuple(item.get()));
        // The size is tested before the unchecked item macros below read positions 0 and 1. Any
        // iterable of two elements is accepted as a pair, as in Python unpacking.
        if (PyTuple_GET_SIZE(pair.get()) != 2) pykit::raise(PyExc_ValueError, "attribute items must be (key, value) pairs");
        PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
        // None stands for an absent value; False, 0 and "" are real values.
        if (value == Py_None) continue;
        pykit::call_method(span, "set_attribute", Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), Ref::borrow(value));
    }
    // Without this check an iterator that failed halfway would look like a completed loop and
    // leave its exception pending.
    if (PyErr_Occurred()) pykit::rethrow_current();
    return pykit::none();
}

// Makes a function over the module's globals without binding it to a name there. The qualified
// name is given by hand so that the functions appear nested inside `traced`. The caller supplies
// either a synchronous or a coroutine body and passes null for the other.
Ref make(pykit::Module& m, const char* name, const char* qualname, const char* signature, pykit::SyncBody sync,
         pykit::CoroBody coro = nullptr, const char* doc = nullptr) {
    return pykit::make_function(m.globals(), pykit::FunctionSpec{name, signature, sync, coro, doc, qualname});
}

}  // namespace

const char* const observability_doc =
    "Optional tracing of the sandbox lifecycle through the OpenTelemetry API.\n"
    "\n"
    "The host application owns the telemetry set-up (tracer provider, exporters,\n"
    "sampling); this module only emits spans against whatever provider is in place.\n"
    "Without the OpenTelemetry API every helper here is a cheap no-op.";

void body_observability(pykit::Module& m) {
    m.from_import("__future__", "annotations");
    m.import("contextlib");
    m.import("functools");
    m.import("inspect");
    m.from_import("typing", {"Any", "Callable", "Final", "Generator"});

    Ref annotations = pykit::dict();
    // The annotation is stored as the string "Any", the form that postponed evaluation of
    // annotations gives.
    pykit::check(PyDict_SetItemString(annotations.get(), "_tracer", pykit::str("Any").get()));
    m.set("__annotations__", annotations);
    // The import and the creation of the tracer share one `try`, and the flag is set last, so it
    // is true only when both `trace` and `_tracer` are usable. Exceptions outside `Exception`,
    // such as `KeyboardInterrupt`, are not swallowed.
    try {
        Ref trace = m.from_import("opentelemetry", "trace");
        m.set("_tracer", pykit::call_method(trace, "get_tracer", "halvo_sandbox"));
        m.set("_TRACING_AVAILABLE", pykit::boolean(true));
    } catch (const pykit::Error& e) {
        // Tracing is optional: without the API, or without a tracer, it is off
        // for the life of the process, silently.
        if (!e.matches(PyExc_Exception)) throw;
        // All three names are set again because the import may have succeeded before `get_tracer`
        // failed, which would leave `trace` bound while tracing is off.
        m.set("trace", pykit::none());
        m.set("_tracer", pykit::none());
        m.set("_TRACING_AVAILABLE", pykit::boolean(false));
    }

    m.cls("SpanName")
        .doc("Span names of the sandbox lifecycle operations.")
        .field("TEMPLATE_BUILD", "'Final[str]'", pykit::str("halvo_sandbox.template.build"))
        .field("CREATE", "'Final[str]'", pykit::str("halvo_sandbox.sandbox.create"))
        .field("EXECUTE_CODE", "'Final[str]'", pykit::str("halvo_sandbox.execute_code"))
        .field("EXECUTE_COMMAND", "'Final[str]'", pykit::str("halvo_sandbox.execute_command"))
        .field("UPLOAD", "'Final[str]'", pykit::str("halvo_sandbox.file.upload"))
        .field("DOWNLOAD", "'Final[str]'", pykit::str("halvo_sandbox.file.download"))
        .field("TERMINATE", "'Final[str]'", pykit::str("halvo_sandbox.sandbox.terminate"))
        .build();

    m.cls("SpanAttr")
        .doc("Span attribute keys.\n\n"
             "Only low-cardinality metadata (identifiers, statuses, sizes) goes into\n"
             "attributes; user code, commands and file contents never do. The keys are\n"
             "dotted, so pass them by dictionary expansion: ``**{SpanAttr.STATUS: status}``.")
        .field("BACKEND", "'Final[str]'", pykit::str("halvo_sandbox.backend"))
        .field("SANDBOX_ID", "'Final[str]'", pykit::str("halvo_sandbox.sandbox_id"))
        .field("TEMPLATE_ID", "'Final[str]'", pykit::str("halvo_sandbox.template_id"))
        .field("FILE_PATH", "'Final[str]'", pykit::str("halvo_sandbox.file_path"))
        .field("STATUS", "'Final[str]'", pykit::str("halvo_sandbox.status"))
        .build();

    // `__slots__` names exactly the attributes that `scope_init` sets. Another attribute needs an
    // entry here, or assigning it raises `AttributeError`.
    m.cls("_SpanScope")
        .doc("The span of one traced call: current while the block runs, ended when it is left.")
        .attr("__slots__", pykit::string_tuple({"_name", "_attrs", "_exit"}))
        .method("__init__", "(self, name: 'str', attrs: 'dict[str, Any]') -> 'None'", scope_init)
        .method("__enter__", "(self) -> 'Any'", scope_enter)
        .method("__exit__", "(self, exc_type: 'Any', exc_value: 'Any', traceback: 'Any') -> 'bool'", scope_exit)
        .build();

    // The function object is kept because it goes into the closure of `traced`, where `open_span`
    // later compares against it to detect a replacement.
    Ref start_span_function =
        m.def("_start_span", "(name: 'str', **attrs: 'Any') -> 'Generator[Any, None, None]'", start_span,
              "Open a span named `name` as the current span, with the non-None `attrs`.\n\n"
              "A context manager that yields the span, or None while tracing is off. An\n"
              "exception leaving the block is recorded on the span and propagates unchanged.");

    // The inner functions are made once as prototypes; each decoration then combines them with its
    // own closure through `with_closure`.
    Ref async_prototype = make(m, "async_wrapper", "traced.<locals>.decorator.<locals>.async_wrapper",
                               "(*args: 'Any', **kwargs: 'Any') -> 'Any'", nullptr, async_wrapper);
    Ref sync_prototype = make(m, "sync_wrapper", "traced.<locals>.decorator.<locals>.sync_wrapper",
                              "(*args: 'Any', **kwargs: 'Any') -> 'Any'", sync_wrapper);
    Ref decorator_prototype = make(m, "decorator", "traced.<locals>.decorator", "(func: 'Callable') -> 'Callable'", decorator);
    Ref traced_prototype = make(m, "traced", "traced", "(name: 'str', **static_attrs: 'Any') -> 'Callable'", traced, nullptr,
                                "Trace every call of the decorated operation in a span named `name`.\n\n"
                                "A coroutine function gets an asynchronous wrapper whose span stays open and\n"
                                "current across the awaited call; any other callable gets a plain wrapper.\n"
                                "Every span gets the non-None `static_attrs`; exceptions are recorded on the\n"
                                "span and re-raised unchanged.\n\n"
                                "Args:\n"
                                "    name: The span name, a `SpanName` member.\n"
                                "    **static_attrs: Attributes known when decorating, keyed by `SpanAttr`\n"
                                "        members (pass them as ``**{SpanAttr.BACKEND: \"e2b\"}``).");
    // The tuple follows the order of `TracedSlot`: decorator, asynchronous wrapper, synchronous
    // wrapper, `_start_span`. Swapping the two wrappers would compile but give coroutine functions
    // the synchronous one.
    m.set("traced", pykit::with_closure(traced_prototype.get(),
                                        pykit::tuple({decorator_prototype, async_prototype, sync_prototype,
                                                      start_span_function})));

    m.def("set_current_span_attributes", "(**attrs: 'Any') -> 'None'", set_current_span_attributes,
          "Set attributes on the current span from inside a traced operation.\n\n"
          "None values are skipped; outside a span, or while the span does not record,\n"
          "nothing happens.");
    // `enter_tracer_span` and `set_current_span_attributes` find this function by name in the
    // module's globals, so renaming it here means changing both.
    m.def("_apply_attrs", "(span: 'Any', attrs: 'dict[str, Any]') -> 'None'", apply_attrs,
          "Set the attributes whose value is not None on `span`, in order.");
}

}  // namespace halvo_sandbox
