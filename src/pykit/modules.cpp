/*
 * Serves a whole table of Python modules from one extension file. set_module_table fills the
 * registry and must come before exec_root_module, which runs the root's body and, on the first
 * load, puts a finder on sys.meta_path. Later imports of table names reach that finder, which
 * looks up the row by name, creates the module and runs its body through a Module, the body's view
 * of its namespace. Row 0 is the root; rows are addressed by index, so their names may change
 * while their positions may not.
 */
#include "pykit/modules.hpp"

#include "pykit/call.hpp"
#include "pykit/coroutine.hpp"

#include <dlfcn.h>

#include <string_view>
#include <vector>

namespace pykit {
namespace {

// Re-rooting rewrites name but leaves path as the table gave it, because path is relative to the
// directory that holds the extension file, wherever that is installed.
struct RowState {
    std::string name;     // current full name (after any re-rooting)
    std::string path;     // file path under the extension directory
    ModuleKind kind;
    const char* doc;
    ModuleBody body;
};

// Process-wide state of the machinery (the extension keeps one copy; it
// refuses sub-interpreters for that reason).
struct Registry {
    std::vector<RowState> rows;
    std::string original_root;  // the root's name in the table
    std::string extension_dir;
    bool setup_done = false;
    Ref finder;                 // the object on sys.meta_path
    Ref root_file;              // the root's __file__
    // The one-shot attribute hook.
    bool hook_pending = false;
    // The slot value that module_setattr_hook puts back and forwards to; meaningful while
    // hook_pending is true.
    setattrofunc previous_setattro = nullptr;
    // The root's __file__ as it stood when its body ended; empty if the body left none.
    Ref remembered_file;
    Ref root_dict;
};

// Never destroyed: its references must not be released after the
// interpreter has finalized.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Row of the finder on sys.meta_path, which stands for no single package; finder_repr tells it
// apart by the negative value.
constexpr long kUnbound = -1;

struct FinderObject {
    PyObject_HEAD
    long row;
};

struct ReaderObject {
    PyObject_HEAD
    long row;
};

PyTypeObject* finder_type = nullptr;
PyTypeObject* reader_type = nullptr;

// Exact match on the current full name, or -1. Once "app" has moved to "vendor.app", the name
// "app.util" is no longer found but "vendor.app.util" is.
long find_row(std::string_view name) {
    const auto& rows = registry().rows;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name) return static_cast<long>(i);
    return -1;
}

std::string file_of(const RowState& row) { return registry().extension_dir + "/" + row.path; }

// The row's directory: the package's own for a package, its parent's for a module.
std::string directory_of(const RowState& row) {
    // With the extension in /lib, package app has the file /lib/app/__init__.py and module
    // app.util has /lib/app/util.py, so cutting at the last slash gives /lib/app for both.
    std::string file = file_of(row);
    return file.substr(0, file.rfind('/'));
}

Ref new_finder(long row) {
    FinderObject* f = PyObject_New(FinderObject, finder_type);
    if (!f) rethrow_current();
    f->row = row;
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

// The finder on sys.meta_path is the loader of every module it serves; it
// finds a module's row again by name.
Ref module_spec(long row) {
    const RowState& r = registry().rows[static_cast<size_t>(row)];
    Ref module_spec_type = from_import("importlib.machinery", "ModuleSpec");
    // is_package makes ModuleSpec start with an empty submodule_search_locations;
    // set_standard_attributes replaces it with the real directory when the module runs.
    return call(module_spec_type, r.name, registry().finder, kw("origin", file_of(r)),
                kw("is_package", r.kind == ModuleKind::package));
}

void set_text(PyObject* target, const char* name, const Ref& value) { set_attr(target, name, value); }

// The attributes every module carries before its own statements run.
void set_standard_attributes(PyObject* module, long row_index) {
    const RowState& row = registry().rows[static_cast<size_t>(row_index)];
    bool package = row.kind == ModuleKind::package;
    // A package is its own __package__, while a submodule names its parent: "app.util" gives
    // "app".
    std::string package_name = package ? row.name : row.name.substr(0, row.name.rfind('.'));
    PyObject* ns = PyModule_GetDict(module);
    set_text(module, "__package__", str(package_name));
    // An existing entry is kept. Otherwise the dict of builtins is stored rather than the module,
    // as exec() does for a fresh namespace.
    if (!check(PyDict_ContainsString(ns, "__builtins__"))) {
        Ref builtins = import_module("builtins");
        set_attr(module, "__builtins__", Ref::borrow(PyModule_GetDict(builtins.get())));
    }
    const Ref& loader = registry().finder;
    set_attr(module, "__loader__", loader);
    Ref spec = optional_attr(module, "__spec__");
    // A spec already set by the import system is kept and completed below, so the importer and the
    // module go on sharing one object.
    if (!spec || spec.is_none()) spec = module_spec(row_index);
    set_attr(module, "__spec__", spec);
    // importlib reads this flag to recognise a module whose body is still running;
    // finder_exec_module turns it off afterwards.
    set_attr(spec.get(), "_initializing", boolean(true));
    // The root comes in through the extension file's own import, so its spec can name a different
    // loader from the one that serves the other rows.
    if (row_index == 0) set_attr(spec.get(), "loader", loader);
    set_attr(module, "__doc__", row.doc ? str(row.doc) : none());
    Ref file = row_index == 0 && registry().root_file ? registry().root_file : str(file_of(row));
    set_attr(module, "__file__", file);
    Ref path;
    if (package) {
        path = list({str(directory_of(row))});
        set_attr(module, "__path__", path);
    }
    set_attr(spec.get(), "origin", file);
    // importlib copies origin to __file__ only for a spec with has_location set, so a later pass
    // over the spec yields the same __file__ as above.
    set_attr(spec.get(), "has_location", boolean(true));
    if (package) set_attr(spec.get(), "submodule_search_locations", path);
    set_attr(module, "__cached__", none());
}

std::string extension_path() {
    Dl_info info{};
    // dladdr maps an address to the shared object containing it, so the address of a function
    // defined here leads to this extension's own file.
    if (!dladdr(reinterpret_cast<void*>(&exec_root_module), &info) || !info.dli_fname)
        raise(PyExc_ImportError, "cannot locate the extension file");
    return info.dli_fname;
}

// Runs within the root's first load, before its attributes are set, since those need the finder,
// the directory and the final row names stored here. setup_done is set last, after every step has
// succeeded.
void one_time_setup(PyObject* root) {
    Registry& reg = registry();
    init_function_type();
    init_coroutine_types();
    std::string recorded = std::string(text_of(attr(root, "__name__").get()));
    std::string file = extension_path();
    reg.extension_dir = file.substr(0, file.rfind('/'));

    reg.finder = new_finder(kUnbound);
    Ref sys = import_module("sys");
    Ref meta_path = attr(sys, "meta_path");
    Py_ssize_t size = check(static_cast<int>(PyList_Size(meta_path.get())));
    // Index 2 falls between the frozen importer and the path finder in the default list of three,
    // so table names are resolved before sys.path is searched. A shorter list gets the finder at
    // its end.
    check(PyList_Insert(meta_path.get(), size < 2 ? size : 2, reg.finder.get()));
    Ref hook = attr(reg.finder, "sys_path_hook");
    check(PyList_Append(attr(sys, "path_hooks").get(), hook.get()));

    // Loaded as a sub-module of some other package: every row moves under it.
    size_t dot = recorded.rfind('.');
    // For a root loaded as "vendor.app", last is "app" and parent is "vendor.", so "app" becomes
    // "vendor.app" and "app.util" becomes "vendor.app.util". The dot in the prefix test keeps a
    // row named "apple" out of it.
    if (dot != std::string::npos) {
        std::string last = recorded.substr(dot + 1);
        std::string parent = recorded.substr(0, dot + 1);
        for (RowState& row : reg.rows)
            if (row.name == last || row.name.rfind(last + ".", 0) == 0) row.name = parent + row.name;
    }
    reg.root_file = str(file_of(reg.rows[0]));
    reg.setup_done = true;
}

void run_body(PyObject* module, long row) {
    // Set-up may rename the rows but does not reorder them, so the index stays valid across this
    // call.
    if (row == 0 && !registry().setup_done) one_time_setup(module);
    set_standard_attributes(module, row);
    Module m(Ref::borrow(module), static_cast<size_t>(row));
    registry().rows[static_cast<size_t>(row)].body(m);
}

// ---- the one-shot attribute hook ------------------------------------------------

int module_setattr_hook(PyObject* obj, PyObject* name, PyObject* value) {
    Registry& reg = registry();
    // The slot is restored first, so the hook fires once and any assignment made from here on
    // takes the normal path. It was armed when the root's body ended and reacts to the next
    // attribute set on a module, whichever module that is.
    PyModule_Type.tp_setattro = reg.previous_setattro;
    reg.hook_pending = false;
    // Moving the reference out empties the registry's field and lets the dict go when this
    // function returns, on the error path too.
    Ref root_dict = std::move(reg.root_dict);
    if (reg.remembered_file && root_dict) {
        // Puts back the __file__ that the root's body ended with, in case it was replaced since.
        // Writing to the dict avoids another attribute assignment.
        if (PyDict_SetItemString(root_dict.get(), "__file__", reg.remembered_file.get()) < 0) return -1;
    }
    reg.remembered_file.reset();
    // Only the root's own spec is kept; other modules' assignments go through.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__spec__") == 0 && root_dict &&
        PyModule_Check(obj) && PyModule_GetDict(obj) == root_dict.get())
        return 0;
    return reg.previous_setattro(obj, name, value);
}

// ---- finder --------------------------------------------------------------------

long finder_row(PyObject* self) { return reinterpret_cast<FinderObject*>(self)->row; }

// The table alone decides: the path and target that importlib also passes are not looked at. None
// sends importlib on to the next finder.
PyObject* finder_find_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    return guarded([&] {
        if (nargs < 1) raise(PyExc_TypeError, "find_spec() missing required argument 'fullname'");
        if (!PyUnicode_Check(args[0])) return none();
        long row = find_row(text_of(args[0]));
        if (row < 0) return none();
        return module_spec(row);
    });
}

PyObject* finder_create_module(PyObject*, PyObject* spec) {
    return guarded([&] {
        Ref name = attr(spec, "name");
        // None asks importlib to create the module by its default rule.
        if (!PyUnicode_Check(name.get()) || find_row(text_of(name.get())) < 0) return none();
        return check(PyModule_NewObject(name.get()));
    });
}

PyObject* finder_exec_module(PyObject*, PyObject* module) {
    return guarded([&] {
        // The row comes from the module's name and not from the finder object, so one finder can
        // load every row.
        Ref name = attr(module, "__name__");
        long row = find_row(text_of(name.get()));
        if (row < 0) {
            PyErr_Format(PyExc_ImportError, "%R is not a module of this extension", name.get());
            rethrow_current();
        }
        PyObject* modules = PyImport_GetModuleDict();
        // The module must be in sys.modules before its body runs, or a circular import from the
        // body would start a second copy. importlib does this itself, but a direct call of
        // exec_module may not have.
        check(PyDict_SetItem(modules, name.get(), module));
        run_body(module, row);
        // The spec is read again because the body may have replaced or removed it.
        if (Ref spec = optional_attr(module, "__spec__"); spec && !spec.is_none() && has_attr(spec.get(), "_initializing"))
            set_attr(spec.get(), "_initializing", boolean(false));
        // A body may put another object under its own name in sys.modules, and that object is then
        // the result. If the entry is gone, the module itself is returned.
        PyObject* loaded = nullptr;
        if (PyDict_GetItemRef(modules, name.get(), &loaded) < 0) rethrow_current();
        return loaded ? Ref::steal(loaded) : Ref::borrow(module);
    });
}

PyObject* finder_is_package(PyObject*, PyObject* fullname) {
    return guarded([&] {
        if (!PyUnicode_Check(fullname)) return none();
        long row = find_row(text_of(fullname));
        if (row < 0) return none();
        return boolean(registry().rows[static_cast<size_t>(row)].kind == ModuleKind::package);
    });
}

PyObject* finder_get_resource_reader(PyObject*, PyObject* name) {
    return guarded([&] {
        // A name that is not a string is treated like an unknown one and ends in the same
        // RuntimeError.
        long row = PyUnicode_Check(name) ? find_row(text_of(name)) : -1;
        if (row < 0) {
            PyErr_Format(PyExc_RuntimeError, "Requested resource reader for unhandled module %S", name);
            rethrow_current();
        }
        ReaderObject* r = PyObject_New(ReaderObject, reader_type);
        if (!r) rethrow_current();
        r->row = row;
        return Ref::steal(reinterpret_cast<PyObject*>(r));
    });
}

// ImportError is how a path hook declines an entry, after which the import system tries the next
// hook. Both sides go through abspath, so with /lib as the working directory the entry "app"
// matches the package directory /lib/app.
PyObject* finder_sys_path_hook(PyObject*, PyObject* entry) {
    return guarded([&] {
        Ref abspath = from_import("os.path", "abspath");
        Ref wanted = call(abspath, Ref::borrow(entry));
        const auto& rows = registry().rows;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].kind != ModuleKind::package) continue;
            Ref dir = call(abspath, directory_of(rows[i]));
            // The row given to this finder shows in its repr; its lookups go by name, just like
            // those of the finder on sys.meta_path.
            if (PyObject_RichCompareBool(dir.get(), wanted.get(), Py_EQ) == 1) return new_finder(static_cast<long>(i));
        }
        PyErr_Format(PyExc_ImportError, "%R is not a package directory of this extension", entry);
        rethrow_current();
    });
}

// Shared by finders and readers, whose one field is a plain number with nothing to release. The
// type is read before the object is freed, and the reference each instance holds on its heap type
// is dropped after.
void plain_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* finder_repr(PyObject* self) {
    long row = finder_row(self);
    if (row < 0) return PyUnicode_FromString("<ExtensionModuleFinder>");
    return PyUnicode_FromFormat("<ExtensionModuleFinder for %s>", registry().rows[static_cast<size_t>(row)].name.c_str());
}

// find_spec has the vectorcall-style signature, so it is cast through a generic function pointer,
// and its flags must match the real parameters. The METH_O entries take exactly one argument.
PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_FASTCALL | METH_KEYWORDS, "Spec of a module served from the extension file, else None."},
    {"create_module", finder_create_module, METH_O, "A new, empty module with the name of `spec`."},
    {"exec_module", finder_exec_module, METH_O, "Run the module's body."},
    {"is_package", finder_is_package, METH_O, "Whether the module is a package (None if not served)."},
    {"get_resource_reader", finder_get_resource_reader, METH_O, "Resource reader of the module's directory."},
    {"sys_path_hook", finder_sys_path_hook, METH_O, "Path hook: a finder for a package directory of the extension."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_methods, finder_methods},
    {Py_tp_repr, reinterpret_cast<void*>(finder_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
    {0, nullptr},
};

PyType_Spec finder_spec = {
    "pykit.ExtensionModuleFinder",
    sizeof(FinderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    finder_slots,
};

// ---- resource reader -------------------------------------------------------------

PyObject* reader_files(PyObject* self, PyObject*) {
    return guarded([&] {
        // The row needs no check: finder_get_resource_reader creates a reader only after finding
        // one.
        const RowState& row = registry().rows[static_cast<size_t>(reinterpret_cast<ReaderObject*>(self)->row)];
        Ref path_type = from_import("pathlib", "Path");
        return call(path_type, directory_of(row));
    });
}

PyMethodDef reader_methods[] = {
    {"files", reader_files, METH_NOARGS, "A traversable for the module's directory."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_methods, reader_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "pykit.ExtensionResourceReader",
    sizeof(ReaderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    reader_slots,
};

}  // namespace

// ---- Module ------------------------------------------------------------------------

Module::Module(Ref module, size_t row) noexcept
    : module_(std::move(module)), globals_(PyModule_GetDict(module_.get())), row_(row) {}

// A Module tied to a row reports the row's current name, even if the body rebinds __name__; one
// without a row has just its namespace to ask.
std::string Module::name() const {
    if (row_ != kNoRow) return registry().rows[row_].name;
    return std::string(text_of(get("__name__").get()));
}

// Our own package is named by its table name in the bodies; after re-rooting
// it lives under another prefix.
std::string Module::resolve(const char* name) const {
    const Registry& reg = registry();
    std::string_view n(name);
    if (reg.rows.empty()) return std::string(n);
    const std::string& root = reg.original_root;
    const std::string& current = reg.rows[0].name;
    if (root == current) return std::string(n);
    // With root "app" now at "vendor.app", "app.util" becomes "vendor.app.util", while "apple"
    // stays as it is because the character after the prefix must be a dot. The size test comes
    // first so that this character exists.
    if (n == root || (n.size() > root.size() && n.substr(0, root.size()) == root && n[root.size()] == '.'))
        return current + std::string(n.substr(root.size()));
    return std::string(n);
}

Ref Module::import(const char* name) {
    std::string full = resolve(name);
    // Without a fromlist the call returns the top package and not the leaf: import("os.path")
    // loads os.path, then binds and returns os, as the Python statement does.
    Ref top = check(PyImport_ImportModuleLevel(full.c_str(), globals_, nullptr, nullptr, 0));
    std::string first(name);
    first = first.substr(0, first.find('.'));
    set(first.c_str(), top);
    return top;
}

Ref Module::import_as(const char* name, const char* alias) {
    std::string full = resolve(name);
    // Here the object bound is the one imported under the full name, not its top package as in
    // import.
    Ref leaf = import_module(full.c_str());
    set(alias, leaf);
    return leaf;
}

Ref Module::from_import(const char* module, const char* name, const char* alias) {
    std::string full = resolve(module);
    // The qualifier is needed: inside the class, a plain from_import would name the member
    // functions.
    Ref value = pykit::from_import(full.c_str(), name);
    set(alias ? alias : name, value);
    return value;
}

void Module::from_import(const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) from_import(module, name);
}

void Module::set(const char* name, const Ref& value) { check(PyDict_SetItemString(globals_, name, value.get())); }

// Looks in the module's namespace alone, with no fallback to builtins, and raises NameError for a
// missing name. The lookup yields a new reference, which the returned Ref takes over.
Ref Module::get(const char* name) const {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals_, name, &found) < 0) rethrow_current();
    if (!found) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        rethrow_current();
    }
    return Ref::steal(found);
}

Ref Module::eval(const char* expression) const {
    // One dict serves as globals and locals, so the expression sees the names bound so far, as a
    // statement at module level would.
    return check(PyRun_String(expression, Py_eval_input, globals_, globals_));
}

Ref Module::def(const char* name, const char* signature, SyncBody body, const char* doc) {
    // The signature's defaults and annotations are evaluated during this call, so the names they
    // use must already be set in the module.
    Ref f = make_function(globals_, FunctionSpec{name, signature, body, nullptr, doc, nullptr});
    set(name, f);
    return f;
}

Ref Module::async_def(const char* name, const char* signature, CoroBody body, const char* doc) {
    // Same as def, except that the body goes into the coroutine field and the synchronous one
    // stays null.
    Ref f = make_function(globals_, FunctionSpec{name, signature, nullptr, body, doc, nullptr});
    set(name, f);
    return f;
}

void Module::all(std::initializer_list<const char*> names) {
    Ref l = check(PyList_New(0));
    for (const char* n : names) check(PyList_Append(l.get(), str(n).get()));
    set("__all__", l);
}

// ---- entry points -----------------------------------------------------------------

void set_module_table(const ModuleRow* rows, size_t count) {
    // The first table wins and later calls change nothing. It must hold at least one row, with the
    // root first, since rows[0] is read below. Names are copied but doc pointers are kept, so the
    // doc strings must live as long as the process.
    Registry& reg = registry();
    if (!reg.rows.empty()) return;
    for (size_t i = 0; i < count; ++i) {
        std::string path = rows[i].name;
        for (char& c : path)
            if (c == '.') c = '/';
        // Package "app" gives app/__init__.py and module "app.util" gives app/util.py.
        path += rows[i].kind == ModuleKind::package ? "/__init__.py" : ".py";
        reg.rows.push_back(RowState{rows[i].name, path, rows[i].kind, rows[i].doc, rows[i].body});
    }
    reg.original_root = rows[0].name;
}

int exec_root_module(PyObject* module) {
    // Checked before any state is touched, because the registry's objects belong to the main
    // interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be loaded in a sub-interpreter: the extension keeps process-wide state; "
                     "import it in the main interpreter",
                     registry().original_root.c_str());
        return -1;
    }
    return guarded_status([&] {
        Registry& reg = registry();
        // The types are created once and must exist before run_body, whose set-up creates the
        // first finder.
        if (!finder_type) {
            finder_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&finder_spec)).release());
            reader_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&reader_spec)).release());
        }
        // After a load that re-rooted the rows, the table's root name is no longer found, but the
        // root is still row 0.
        long row = find_row(reg.original_root);
        if (row < 0) row = 0;
        try {
            run_body(module, row);
        } catch (Error& e) {
            Ref name = optional_attr(module, "__name__");
            // A root whose body failed must not stay importable half-built. If it was not in
            // sys.modules, the deletion's own error is cleared and the body's error is the one
            // rethrown.
            if (name && PyDict_DelItem(PyImport_GetModuleDict(), name.get()) < 0) PyErr_Clear();
            throw;
        }
        // If the root runs again while the hook is still armed, the slot already holds the hook.
        // Saving it as the previous value would make the hook call itself without end, so just the
        // dict and the file below are refreshed.
        if (!reg.hook_pending) {
            reg.previous_setattro = PyModule_Type.tp_setattro;
            PyModule_Type.tp_setattro = module_setattr_hook;
            reg.hook_pending = true;
        }
        reg.root_dict = Ref::borrow(PyModule_GetDict(module));
        // Read back after the body, which may have changed __file__. If there is none, the
        // remembered file is empty and the hook restores nothing.
        PyObject* file = nullptr;
        if (PyDict_GetItemStringRef(PyModule_GetDict(module), "__file__", &file) < 0) rethrow_current();
        reg.remembered_file = Ref::steal(file);
        return 0;
    });
}

}  // namespace pykit
