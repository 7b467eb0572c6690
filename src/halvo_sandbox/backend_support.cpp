/*
 * Builds on live Python objects what a Python module would write inline: a decorated member, a
 * property, a keyword merge, a span update. Names such as SpanAttr, traced and create_with_retry
 * are looked up by name in the module at the moment of use, while per-attempt data travels in a
 * closure. retrying_create packs cls, the named keywords and the extra keywords into a tuple, and
 * create_attempt unpacks that tuple by position, so the order must change in both places together.
 */
#include "halvo_sandbox/backend_support.hpp"

namespace halvo_sandbox {

using pykit::Ref;

void span_attrs(const pykit::Args& a, std::initializer_list<std::pair<const char*, Ref>> attrs) {
    Ref keys = a.global("SpanAttr");
    Ref mapping = pykit::dict();
    for (const auto& [member, value] : attrs)
        pykit::set_item(mapping.get(), pykit::attr(keys, member).get(), value.get());
    pykit::call_star(a.global("set_current_span_attributes").get(), nullptr, mapping.get());
}

void span_status(const pykit::Args& a, const char* status_member) {
    Ref status = pykit::attr(pykit::attr(a.global("ExecutionStatus"), status_member), "value");
    span_attrs(a, {{"STATUS", status}});
}

Ref traced(pykit::Module& m, const char* span, const char* backend, const Ref& function) {
    Ref static_attrs = pykit::dict();
    pykit::set_item(static_attrs.get(), pykit::attr(m.get("SpanAttr"), "BACKEND").get(), pykit::str(backend).get());
    Ref name = pykit::tuple({pykit::attr(m.get("SpanName"), span)});
    Ref decorator = pykit::call_star(m.get("traced").get(), name.get(), static_attrs.get());
    return pykit::call(decorator, function);
}

Ref read_only_property(const Ref& getter) {
    return pykit::call(reinterpret_cast<PyObject*>(&PyProperty_Type), getter, pykit::none(), pykit::none(),
                       pykit::attr(getter, "__doc__"));
}

Ref merged_keywords(const Ref& named, PyObject* extra, const Ref& callee) {
    // Merges into a copy because named lives in the closure and is used again for the next
    // attempt. Merging {b: 2} into {a: 1} in place would leave b behind, and the second attempt
    // would then reject b as a duplicate.
    Ref merged = pykit::check(PyDict_Copy(named.get()));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next hands out borrowed references, so extra must not be changed inside this loop.
    while (PyDict_Next(extra, &position, &key, &value)) {
        if (pykit::check(PyDict_Contains(merged.get(), key)) == 1) {
            Ref qualname = pykit::optional_attr(callee.get(), "__qualname__");
            PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument '%S'",
                         qualname ? qualname.get() : callee.get(), key);
            pykit::rethrow_current();
        }
        pykit::check(PyDict_SetItem(merged.get(), key, value));
    }
    return merged;
}

Ref create_attempt(pykit::Args a) {
    Ref state = a.closure();
    PyObject* cls = PyTuple_GET_ITEM(state.get(), 0);
    Ref create_once = pykit::attr(cls, "_create_once");
    Ref keywords = merged_keywords(Ref::borrow(PyTuple_GET_ITEM(state.get(), 1)), PyTuple_GET_ITEM(state.get(), 2),
                                   create_once);
    return pykit::call_star(create_once.get(), nullptr, keywords.get());
}

Ref retrying_create(const pykit::Args& a, const Ref& cls, const Ref& named, const Ref& kwargs) {
    Ref attempt = pykit::with_closure(a.closure().get(), pykit::tuple({cls, named, kwargs}));
    return pykit::call(a.global("create_with_retry"), attempt,
                       pykit::kw("is_transient", pykit::attr(cls, "_is_transient_create_error")),
                       pykit::kw("attempts", a["create_retries"]), pykit::kw("backoff", a["create_backoff"]));
}

void raise_install_hint(const pykit::Error& failure, const char* hint) {
    // ModuleNotFoundError is a subclass of ImportError and so gets the hint too.
    if (!failure.matches(PyExc_ImportError)) throw failure;
    pykit::raise_from(pykit::new_exception(PyExc_ImportError, hint), failure.object());
}

}  // namespace halvo_sandbox
