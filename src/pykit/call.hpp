// Attribute access, imports and calls with keyword arguments.
//
//   pykit::call(f, a, b, pykit::kw("timeout", t))
//
// Positional arguments come first, keywords after, as in Python. Plain C++
// values (text, integers, floats, booleans) are converted on the way in.
#pragma once

#include "pykit/ref.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace pykit {

inline Ref to_ref(const Ref& r) { return r; }
inline Ref to_ref(Ref&& r) { return std::move(r); }
inline Ref to_ref(PyObject* p) { return Ref::borrow(p); }
inline Ref to_ref(const char* s) { return str(s); }
inline Ref to_ref(std::string_view s) { return str(s); }
inline Ref to_ref(const std::string& s) { return str(s); }
inline Ref to_ref(bool v) { return boolean(v); }
inline Ref to_ref(int v) { return integer(v); }
inline Ref to_ref(long v) { return integer(v); }
inline Ref to_ref(long long v) { return integer(v); }
inline Ref to_ref(double v) { return floating(v); }

// A keyword argument of `call`.
struct Kw {
    Kw(const char* n, Ref v) noexcept : name(n), value(std::move(v)) {}
    const char* name;
    Ref value;
};
template <class T>
Kw kw(const char* name, T&& value) {
    return Kw(name, to_ref(std::forward<T>(value)));
}

namespace detail {
Ref vectorcall(PyObject* callable, PyObject* const* args, size_t npositional, const char* const* names,
               size_t nkeywords);

template <size_t N>
struct CallFrame {
    CallFrame() noexcept {}
    void add(Kw&& k) {
        names[nkw] = k.name;
        keywords[nkw++] = std::move(k.value);
    }
    void add(const Kw& k) {
        names[nkw] = k.name;
        keywords[nkw++] = k.value;
    }
    template <class T>
    void add(T&& v) {
        positional[npos++] = to_ref(std::forward<T>(v));
    }
    // One spare slot in front lets the callee prepend `self` without copying.
    std::array<Ref, N + 1> positional{};
    std::array<Ref, N + 1> keywords{};
    std::array<const char*, N + 1> names{};
    size_t npos = 0;
    size_t nkw = 0;
};
}  // namespace detail

template <class... A>
Ref call(PyObject* callable, A&&... args) {
    detail::CallFrame<sizeof...(A)> frame;
    (frame.add(std::forward<A>(args)), ...);
    std::array<PyObject*, sizeof...(A) + 1> flat{};
    for (size_t i = 0; i < frame.npos; ++i) flat[i] = frame.positional[i].get();
    for (size_t i = 0; i < frame.nkw; ++i) flat[frame.npos + i] = frame.keywords[i].get();
    return detail::vectorcall(callable, flat.data(), frame.npos, frame.names.data(), frame.nkw);
}
template <class... A>
Ref call(const Ref& callable, A&&... args) {
    return call(callable.get(), std::forward<A>(args)...);
}

// `callable(*args, **kwargs)`; either may be empty.
Ref call_star(PyObject* callable, PyObject* args, PyObject* kwargs);

Ref attr(PyObject* o, const char* name);
inline Ref attr(const Ref& o, const char* name) { return attr(o.get(), name); }
// The attribute, or an empty handle when it is missing (other errors raise).
Ref optional_attr(PyObject* o, const char* name);
void set_attr(PyObject* o, const char* name, const Ref& value);
bool has_attr(PyObject* o, const char* name);

template <class... A>
Ref call_method(const Ref& o, const char* name, A&&... args) {
    Ref method = attr(o, name);
    return call(method, std::forward<A>(args)...);
}

// `super(cls, self).name`, what `super().name` gives inside a method of `cls`.
Ref super_attr(const Ref& cls, const Ref& self, const char* name);

// `o[key]` and friends.
Ref item(PyObject* o, PyObject* key);
void set_item(PyObject* o, PyObject* key, PyObject* value);
Ref tuple(std::initializer_list<Ref> items);
Ref list(std::initializer_list<Ref> items);
Ref dict();
Ref string_tuple(std::initializer_list<const char*> items);

Ref import_module(const char* name);
// `from module import name`: falls back to sys.modules["module.name"] and
// fails with ImportError "cannot import name …", as the statement does.
Ref from_import(const char* module, const char* name);

// Builds `type(message)`.
Ref new_exception(PyObject* type, std::string_view message);
// `raise exc from cause`: sets __cause__, __context__ and __suppress_context__,
// then throws.
[[noreturn]] void raise_from(const Ref& exc, const Ref& cause);

// While alive, the given exception is the one being handled (sys.exception()),
// so logging calls with exc_info=True attach it.
class Handling {
public:
    explicit Handling(PyObject* exc) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// A `str.format` of a template with positional fields.
template <class... A>
Ref format(PyObject* template_text, A&&... args) {
    return call_method(Ref::borrow(template_text), "format", std::forward<A>(args)...);
}

}  // namespace pykit
