// Pieces every provider module's body uses the same way: span attributes,
// the `@traced(...)` decoration of a member, and keyword merging.
#pragma once

#include "pykit/pykit.hpp"

#include <initializer_list>
#include <utility>

namespace halvo_sandbox {

// `set_current_span_attributes(**{SpanAttr.<member>: value, ...})`, in order;
// `SpanAttr` and the function are read from the module globals at call time.
void span_attrs(const pykit::Args& a, std::initializer_list<std::pair<const char*, pykit::Ref>> attrs);
// The STATUS span attribute: `ExecutionStatus.<member>.value`.
void span_status(const pykit::Args& a, const char* status_member);

// `traced(SpanName.<span>, **{SpanAttr.BACKEND: backend})(function)`.
pykit::Ref traced(pykit::Module& m, const char* span, const char* backend, const pykit::Ref& function);

// `property(getter, doc=getter.__doc__)`.
pykit::Ref read_only_property(const pykit::Ref& getter);

// The keywords of `callee(**named, **extra)`, refusing a key given twice with
// the TypeError the call itself would raise.
pykit::Ref merged_keywords(const pykit::Ref& named, PyObject* extra, const pykit::Ref& callee);

// The attempt closure of a provider's `create`: one fresh `_create_once`
// coroutine per call. Its closure state is (cls, the named keywords of the
// attempt, the caller's extra keywords).
pykit::Ref create_attempt(pykit::Args a);

// `create_with_retry` over `create_attempt` closures for `cls`, with the
// class's transient classifier and the caller's retry settings.
pykit::Ref retrying_create(const pykit::Args& a, const pykit::Ref& cls, const pykit::Ref& named, const pykit::Ref& kwargs);

// The import guard of a provider module: an ImportError of its client package
// becomes the install hint, raised from it; anything else passes unchanged.
[[noreturn]] void raise_install_hint(const pykit::Error& failure, const char* hint);

}  // namespace halvo_sandbox
