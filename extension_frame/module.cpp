// Module creation and execution (module.h), the module namespace and global()'s name lookup.
#include "module.h"

#include "fastpath.h"
#include "watch.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace frame {

namespace {

const ModuleInfo* g_info = nullptr;
PyModuleDef g_def;
PyModuleDef_Slot g_slots[4];
// The module object bound to this library (for the life of the process).  It
// belongs to the main interpreter: the only one that may create it, so an
// interpreter that comes and goes never takes the module along.
PyObject* g_module = nullptr;
PyObject* g_globals = nullptr;   // borrowed from g_module
PyObject* g_builtins = nullptr;  // owned

// Points global() at a module namespace (or none); defined with global().
void use_globals(PyObject* globals);

// Throws ImportError in any interpreter but the main one.
void require_main_interpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        raise(PyExc_ImportError,
              Obj("Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process."));
}

void copy_spec_attr(const Obj& spec, const Obj& moddict, const char* from, const char* to,
                    bool allow_none) {
    PyObject* value = nullptr;
    if (get_optional_attr(spec.get(), intern(from), &value) < 0) throw_error();
    if (!value) return;
    Obj held = Obj::steal(value);
    if (allow_none || !held.is_none()) set_item(moddict, Obj(to), held);
}

PyObject* module_create(PyObject* spec_ptr, PyModuleDef* def) {
    (void)def;
    return entry([&] {
        require_main_interpreter();
        Obj spec = Obj::borrow(spec_ptr);
        Obj name = spec.attr("name");
        if (g_module) {
            // One module object per library, under the one name it was
            // loaded as: the importer would otherwise hand it a second spec.
            Obj bound = Obj::steal(PyModule_GetNameObject(g_module));
            if (!eq(name, bound)) {
                PyErr_Format(PyExc_ImportError,
                             "module '%s' is already loaded from this library as %R; it "
                             "cannot be loaded again as %R",
                             g_info->short_name, bound.get(), name.get());
                throw_error();
            }
            return Obj::borrow(g_module);
        }
        Obj module = Obj::steal(PyModule_NewObject(name.get()));
        Obj moddict = Obj::borrow(PyModule_GetDict(module.get()));
        copy_spec_attr(spec, moddict, "loader", "__loader__", true);
        copy_spec_attr(spec, moddict, "origin", "__file__", true);
        copy_spec_attr(spec, moddict, "parent", "__package__", true);
        copy_spec_attr(spec, moddict, "submodule_search_locations", "__path__", false);
        return module;
    });
}

int module_exec(PyObject* module) {
    if (entry_status(require_main_interpreter) < 0) return -1;
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_info->short_name);
        return -1;
    }
    g_module = Py_NewRef(module);
    PyObject* name = nullptr;
    int status = entry_status([&] {
        if (init_function_type() < 0) throw_error();
        if (!g_builtins) {
            g_builtins = import_module("builtins").release();
        }
        use_globals(PyModule_GetDict(module));
        name = PyModule_GetNameObject(module);
        if (!name) throw_error();
        init_path_guard();
        watch_exit();
        Obj version_info = Obj::borrow(PySys_GetObject("version_info"));
        long long major = to_ll(version_info[Obj(0)]);
        long long minor = to_ll(version_info[Obj(1)]);
        if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "compile time Python version %d.%d of module '%s' does not match "
                                 "runtime version %ld.%ld",
                                 PY_MAJOR_VERSION, PY_MINOR_VERSION, g_info->short_name,
                                 static_cast<long>(major), static_cast<long>(minor)) < 0)
                throw_error();
        }
        PyObject* modules = PyImport_GetModuleDict();
        int has = PyDict_Contains(modules, name);
        if (has < 0) throw_error();
        if (!has && PyDict_SetItem(modules, name, module) < 0) throw_error();
        Module m(module);
        g_info->body(m);
    });
    if (status == 0) {
        Py_DECREF(name);
        return 0;
    }
    use_globals(nullptr);
    Py_CLEAR(g_module);
    if (!PyErr_Occurred()) {
        if (name)
            PyErr_Format(PyExc_ImportError, "init %U", name);
        else
            PyErr_SetString(PyExc_ImportError, "init module");
    }
    Py_XDECREF(name);
    return -1;
}

}  // namespace

PyObject* module_init(const ModuleInfo& info) {
    // The interpreter calls the entry point again on every fresh import of
    // the library (after a failed one, after removal from sys.modules, from
    // another interpreter); the definition it already holds stays as it is.
    if (g_info) return PyModuleDef_Init(&g_def);
    g_info = &info;
    g_slots[0] = {Py_mod_create, reinterpret_cast<void*>(module_create)};
    g_slots[1] = {Py_mod_exec, reinterpret_cast<void*>(module_exec)};
    // Other interpreters are turned away: by the interpreter itself when it
    // checks extensions (isolated ones), by the create step otherwise.
    g_slots[2] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
    g_slots[3] = {0, nullptr};
    g_def = {PyModuleDef_HEAD_INIT, info.short_name, info.doc, 0, nullptr, g_slots,
             nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&g_def);
}

// `from m import name` when m has no such attribute: a submodule already in
// sys.modules counts (circular imports), as in the interpreter; otherwise its
// ImportError "cannot import name 'x' from 'm' (path)" with .name and .path.
static Obj import_from_fallback(const Obj& mod, const char* n) {
    Obj modname = Obj::maybe(PyObject_GetAttrString(mod.get(), "__name__"));
    if (!modname.valid() || !PyUnicode_Check(modname.get())) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s'", n);
        throw_error();
    }
    Obj full = Obj::steal(PyUnicode_FromFormat("%U.%s", modname.get(), n));
    PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
    if (sub) return Obj::borrow(sub);
    if (PyErr_Occurred()) throw_error();
    Obj path = Obj::maybe(PyModule_Check(mod.get()) ? PyModule_GetFilenameObject(mod.get()) : nullptr);
    if (!path.valid()) PyErr_Clear();
    Obj msg = path.valid()
        ? Obj::steal(PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", n, modname.get(), path.get()))
        : Obj::steal(PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)", n, modname.get()));
    PyErr_SetImportError(msg.get(), modname.get(), path.valid() ? path.get() : nullptr);
    throw_error();
}

Module::Module(PyObject* module)
    : module_(Obj::borrow(module)),
      dict_(Obj::borrow(PyModule_GetDict(module))),
      name_(Obj::steal(PyModule_GetNameObject(module))) {}

void Module::set(const char* name, const Obj& value) const {
    if (PyDict_SetItem(dict_.get(), intern(name), value.get()) < 0) throw_error();
}

void Module::import(const char* module, const char* as) const {
    Obj top = Obj::steal(PyImport_ImportModuleLevel(module, dict_.get(), nullptr, nullptr, 0));
    if (as) {
        set(as, Obj::steal(PyImport_ImportModule(module)));
        return;
    }
    std::string first(module);
    first = first.substr(0, first.find('.'));
    if (PyDict_SetItemString(dict_.get(), first.c_str(), top.get()) < 0) throw_error();
}

void Module::from_import(const char* module, std::initializer_list<const char*> names) const {
    int level = 0;
    while (module[level] == '.') ++level;
    Obj fromlist = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(intern(n)));
    Obj mod = Obj::steal(PyImport_ImportModuleLevel(module + level, dict_.get(), nullptr,
                                                    fromlist.get(), level));
    for (const char* n : names) {
        PyObject* value = nullptr;
        if (get_optional_attr(mod.get(), intern(n), &value) < 0) throw_error();
        set(n, value ? Obj::steal(value) : import_from_fallback(mod, n));
    }
}

void Module::add_function(const Def& d) const {
    set(d.name, make_function(d, nullptr, name_, dict_));
}

void Module::add_class(const char* name, const char* doc, const Def* methods,
                       std::size_t n) const {
    Obj ns = new_dict();
    set_item(ns, Obj("__module__"), name_);
    set_item(ns, Obj("__qualname__"), Obj(name));
    set_item(ns, Obj("__doc__"), doc ? Obj(doc) : none());
    for (std::size_t i = 0; i < n; ++i)
        set_item(ns, Obj(methods[i].name), make_function(methods[i], name, name_, dict_));
    Obj type = Obj::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    Obj cls = type(Obj(name), tuple({}), ns);
    set(name, cls);
}

namespace {

// What global() last found for a name.  The library's dictionary watcher
// clears `g_names_seen` just before the namespace or the built-ins change;
// the next lookup then starts a new epoch, which retires every answer found
// before.  While the epoch lasts, the same lookup gives the same borrowed
// value, which the dictionary still holds.
struct GlobalHit {
    PyObject* key = nullptr;
    std::uint64_t epoch = 0;
    PyObject* value = nullptr;
};
GlobalHit g_global_hits[128];
std::uint64_t g_epoch = 1;
Seen g_names_seen = Seen::stale;
bool g_names_watched = false;  // both dictionaries have the watcher

GlobalHit& global_hit(PyObject* key) { return g_global_hits[pointer_hash(key) % std::size(g_global_hits)]; }

// From now on global() reads `globals` (and the built-ins), or nothing.
void use_globals(PyObject* globals) {
    g_globals = globals;
    g_names_seen = Seen::stale;
    g_names_watched = globals && watch_dict(globals, &g_names_seen) &&
                      watch_dict(PyModule_GetDict(g_builtins), &g_names_seen);
}

}  // namespace

Obj global(const char* name) {
    PyObject* key = intern(name);
    if (g_names_seen != Seen::fresh) {
        ++g_epoch;
        if (g_names_watched) g_names_seen = Seen::fresh;
    }
    GlobalHit& hit = global_hit(key);
    if (hit.key == key && hit.epoch == g_epoch) return Obj::borrow(hit.value);
    if (g_globals) {
        // (No namespace only when a callable outlived a failed import.)
        PyObject* v = PyDict_GetItemWithError(g_globals, key);
        if (v) {
            hit = {key, g_epoch, v};
            return Obj::borrow(v);
        }
        if (PyErr_Occurred()) throw_error();
    }
    if (PyObject* v = module_entry(g_builtins, key)) {
        if (g_globals) hit = {key, g_epoch, v};
        return Obj::borrow(v);
    }
    PyObject* v = nullptr;
    if (get_optional_attr(g_builtins, key, &v) < 0) throw_error();
    if (v) return Obj::steal(v);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw_error();
}

void set_global(const char* name, const Obj& value) {
    if (!g_globals) {
        PyErr_SetString(PyExc_SystemError, "module namespace is gone");
        throw_error();
    }
    if (PyDict_SetItem(g_globals, intern(name), value.get()) < 0) throw_error();
}

Fields::Fields() : Kw{"extra", new_dict()} {}

Fields::Fields(std::initializer_list<std::pair<const char*, Obj>> items) : Fields() {
    for (const auto& [key, value] : items) set(key, value);
}

Fields& Fields::set(const char* key, const Obj& v) {
    set_item(value, Obj(key), v);
    return *this;
}

Fields& Fields::update(const Obj& more) {
    if (PyDict_Update(value.get(), more.get()) < 0) throw_error();
    return *this;
}

bool takes_fields(const Obj& logger) {
    Obj logging = global("logging");
    return isinstance(logger, logging.attr("Logger")) || isinstance(logger, logging.attr("LoggerAdapter"));
}

void print_flush(const Obj& text) { global("print")(text, kw("flush", true)); }

}  // namespace frame
