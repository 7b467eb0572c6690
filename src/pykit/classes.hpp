// Builds a class the way a `class` statement does: the namespace comes from
// the metaclass's __prepare__ and is filled in order (docstring, annotations,
// members), then the real metaclass is called with name, bases and namespace.
// So an abstract class is a real ABCMeta class, a model a real pydantic model
// and an enumeration a real Enum.
#pragma once

#include "pykit/function.hpp"
#include "pykit/ref.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace pykit {

class Module;

class ClassBuilder {
public:
    ClassBuilder(Module& module, const char* name, std::initializer_list<Ref> bases = {});

    ClassBuilder& keyword(const char* name, Ref value);  // a class keyword, e.g. metaclass=
    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const char* name, Ref value);
    // `name: annotation` (with `= default` when given); the annotation is
    // evaluated in the module namespace, as in a class body.
    ClassBuilder& field(const char* name, const char* annotation, Ref default_value = {});

    ClassBuilder& method(const char* name, const char* signature, SyncBody body, const char* doc = nullptr);
    ClassBuilder& coroutine(const char* name, const char* signature, CoroBody body, const char* doc = nullptr);
    ClassBuilder& classmethod(const char* name, const char* signature, SyncBody body, const char* doc = nullptr);
    ClassBuilder& class_coroutine(const char* name, const char* signature, CoroBody body, const char* doc = nullptr);
    ClassBuilder& staticmethod(const char* name, const char* signature, SyncBody body, const char* doc = nullptr);
    ClassBuilder& static_coroutine(const char* name, const char* signature, CoroBody body, const char* doc = nullptr);
    // A read-only (or, with `setter`, writable) property; signatures are "(self)"
    // and "(self, value)".
    ClassBuilder& property(const char* name, SyncBody getter, const char* doc = nullptr, SyncBody setter = nullptr);
    // A read-only property whose getter has the given signature, e.g.
    // "(self) -> bool", so its return annotation shows as in a `def`.
    ClassBuilder& property(const char* name, const char* signature, SyncBody getter, const char* doc = nullptr);

    // Marks the member added last abstract (abc.abstractmethod).
    ClassBuilder& abstract();
    // Sets the member added last on the class after it is built, instead of
    // passing it in the namespace (pydantic refuses plain callables there).
    ClassBuilder& after_build();

    // Creates the class, binds it in the module namespace and returns it.
    Ref build();

private:
    enum class Wrap { none, classmethod, staticmethod, property };
    struct Member {
        std::string name;
        Ref value;    // a plain attribute, or the function / getter
        Ref setter;   // properties only
        Wrap wrap = Wrap::none;
        bool abstract = false;
        bool after_build = false;
        bool is_field = false;
        Ref annotation;
        std::string doc;
    };
    ClassBuilder& add_function(const char* name, const char* signature, SyncBody sync, CoroBody coro, const char* doc,
                               Wrap wrap);
    ClassBuilder& add_property(const char* name, const char* signature, SyncBody getter, const char* doc,
                               SyncBody setter);

    Module& module_;
    std::string name_;
    Ref bases_;
    Ref keywords_;
    Ref doc_;
    std::vector<Member> members_;
};

}  // namespace pykit
