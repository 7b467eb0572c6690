/*
 * Collects the parts of a Python class and then creates it by calling its metaclass. Each adding
 * method appends one Member to members_ in call order, with functions made at once against the
 * module's globals; abstract and after_build then change the last entry. build replays the members
 * into the namespace, applying the decorators on the way, calls the metaclass, and finally does
 * the work that needs the finished class: late attributes, the functions' defining class and the
 * binding in the module.
 */
#include "pykit/classes.hpp"

#include "pykit/call.hpp"
#include "pykit/modules.hpp"

namespace pykit {

ClassBuilder::ClassBuilder(Module& module, const char* name, std::initializer_list<Ref> bases)
    : module_(module), name_(name), bases_(tuple(bases)), keywords_(dict()) {}

ClassBuilder& ClassBuilder::keyword(const char* name, Ref value) {
    check(PyDict_SetItemString(keywords_.get(), name, value.get()));
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = str(text);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, Ref value) {
    Member m;
    m.name = name;
    m.value = std::move(value);
    members_.push_back(std::move(m));
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, const char* annotation, Ref default_value) {
    Member m;
    m.name = name;
    m.value = std::move(default_value);
    m.is_field = true;
    // The annotation is evaluated now, not in build, so the names it uses must already exist in
    // the module.
    m.annotation = module_.eval(annotation);
    members_.push_back(std::move(m));
    return *this;
}

// The callers pass exactly one of sync and coro and leave the other null. The qualified name joins
// both parts: method "run" of class "Job" becomes "Job.run".
ClassBuilder& ClassBuilder::add_function(const char* name, const char* signature, SyncBody sync, CoroBody coro,
                                         const char* doc, Wrap wrap) {
    std::string qualname = name_ + "." + name;
    Member m;
    m.name = name;
    m.value = make_function(module_.globals(), FunctionSpec{name, signature, sync, coro, doc, qualname.c_str()});
    m.wrap = wrap;
    members_.push_back(std::move(m));
    return *this;
}

ClassBuilder& ClassBuilder::method(const char* name, const char* signature, SyncBody body, const char* doc) {
    return add_function(name, signature, body, nullptr, doc, Wrap::none);
}
ClassBuilder& ClassBuilder::coroutine(const char* name, const char* signature, CoroBody body, const char* doc) {
    return add_function(name, signature, nullptr, body, doc, Wrap::none);
}
ClassBuilder& ClassBuilder::classmethod(const char* name, const char* signature, SyncBody body, const char* doc) {
    return add_function(name, signature, body, nullptr, doc, Wrap::classmethod);
}
ClassBuilder& ClassBuilder::class_coroutine(const char* name, const char* signature, CoroBody body, const char* doc) {
    return add_function(name, signature, nullptr, body, doc, Wrap::classmethod);
}
ClassBuilder& ClassBuilder::staticmethod(const char* name, const char* signature, SyncBody body, const char* doc) {
    return add_function(name, signature, body, nullptr, doc, Wrap::staticmethod);
}
ClassBuilder& ClassBuilder::static_coroutine(const char* name, const char* signature, CoroBody body, const char* doc) {
    return add_function(name, signature, nullptr, body, doc, Wrap::staticmethod);
}

ClassBuilder& ClassBuilder::property(const char* name, SyncBody getter, const char* doc, SyncBody setter) {
    return add_property(name, "(self)", getter, doc, setter);
}

ClassBuilder& ClassBuilder::property(const char* name, const char* signature, SyncBody getter, const char* doc) {
    return add_property(name, signature, getter, doc, nullptr);
}

ClassBuilder& ClassBuilder::add_property(const char* name, const char* signature, SyncBody getter, const char* doc,
                                         SyncBody setter) {
    std::string qualname = name_ + "." + name;
    Member m;
    m.name = name;
    m.value = make_function(module_.globals(), FunctionSpec{name, signature, getter, nullptr, doc, qualname.c_str()});
    if (setter)
        m.setter = make_function(module_.globals(), FunctionSpec{name, "(self, value)", setter, nullptr, nullptr, qualname.c_str()});
    m.wrap = Wrap::property;
    if (doc) m.doc = doc;
    members_.push_back(std::move(m));
    return *this;
}

ClassBuilder& ClassBuilder::abstract() {
    // Needs a member to have been added already, since back() on an empty vector is undefined.
    members_.back().abstract = true;
    return *this;
}

ClassBuilder& ClassBuilder::after_build() {
    members_.back().after_build = true;
    return *this;
}

Ref ClassBuilder::build() {
    Ref types = import_module("types");
    Ref name = str(name_);
    // prepare_class works out the metaclass from the bases and keywords and returns the metaclass,
    // the namespace and the keywords without "metaclass", which must not be passed on again.
    Ref prepared = call(pykit::attr(types, "prepare_class"), name, bases_, keywords_);
    Ref meta = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 0));
    Ref ns = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 1));
    Ref keywords = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 2));
    // The namespace may be a special mapping from __prepare__, as with Enum, so entries go through
    // its own item assignment rather than the dict functions.
    auto put = [&](const char* key, const Ref& value) { set_item(ns.get(), str(key).get(), value.get()); };
    put("__module__", module_.get("__name__"));
    put("__qualname__", name);
    Ref annotations;
    // A single field is enough to need __annotations__. The dict goes into the namespace before
    // any member, and the loop below fills that same dict in member order.
    for (const Member& m : members_) {
        if (m.is_field) {
            annotations = dict();
            put("__annotations__", annotations);
            break;
        }
    }
    if (doc_) put("__doc__", doc_);
    Ref abstractmethod;
    std::vector<std::pair<std::string, Ref>> late;
    std::vector<Ref> functions;
    for (const Member& m : members_) {
        Ref key = str(m.name);
        if (m.is_field) set_item(annotations.get(), key.get(), m.annotation.get());
        if (!m.value) continue;  // an annotation without a value
        Ref value = m.value;
        // Functions are gathered before they are wrapped, because set_defining_class below is
        // meant for the bare function and not for a classmethod or property around it.
        if (is_function(value.get())) functions.push_back(value);
        if (m.setter) functions.push_back(m.setter);
        // abstractmethod is applied first, as the innermost decorator; classmethod, staticmethod
        // and property then report the mark of the function they wrap.
        if (m.abstract) {
            if (!abstractmethod) abstractmethod = from_import("abc", "abstractmethod");
            value = call(abstractmethod, value);
        }
        switch (m.wrap) {
            case Wrap::classmethod:
                value = call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), value);
                break;
            case Wrap::staticmethod:
                value = call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), value);
                break;
            case Wrap::property:
                // The arguments are getter, setter, deleter and docstring. With None as the
                // docstring, property takes the getter's.
                value = call(reinterpret_cast<PyObject*>(&PyProperty_Type), value, m.setter ? m.setter : none(), none(),
                             m.doc.empty() ? none() : str(m.doc));
                break;
            case Wrap::none:
                break;
        }
        if (m.after_build)
            late.emplace_back(m.name, value);
        else
            set_item(ns.get(), key.get(), value.get());
    }
    Ref args = tuple({name, bases_, ns});
    Ref cls = call_star(meta.get(), args.get(), keywords.get());
    // These values never pass through the metaclass's namespace. A plain setattr also does not
    // call __set_name__, so a late member must not depend on it.
    for (auto& [member, value] : late) set_attr(cls.get(), member.c_str(), value);
    // The class exists only from here on, so the functions could not be told of it when they were
    // made.
    for (const Ref& f : functions) set_defining_class(f.get(), cls.get());
    module_.set(name_.c_str(), cls);
    return cls;
}

}  // namespace pykit
