// Guarded fast paths (fastpath.h): the captures of originals, the check at each call, the system calls.
#include "fastpath.h"

#include "function.h"
#include "module.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace frame {

namespace {

// sys.modules[name], or nothing (no import, no wait for a module that is
// still initialising).
Obj sys_module(const char* name) {
    PyObject* v = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed
    return v ? Obj::ref(v) : Obj();
}
Obj sys_module(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);  // borrowed
    if (!v) PyErr_Clear();
    return v ? Obj::ref(v) : Obj();
}

// Whether `value` is a definition of the module `origin`: the module itself,
// one of its built-in functions, one of its Python functions (whose globals
// are its namespace) or one of its classes.
bool from_origin(PyObject* value, const char* origin) {
    Obj mod = sys_module(origin);
    if (!mod.valid()) return false;
    if (value == mod.get()) return true;
    if (PyCFunction_Check(value)) return PyCFunction_GET_SELF(value) == mod.get();
    if (PyFunction_Check(value)) return PyFunction_GET_GLOBALS(value) == PyModule_GetDict(mod.get());
    if (PyType_Check(value)) {
        PyObject* m = PyObject_GetAttrString(value, "__module__");
        if (!m) {
            PyErr_Clear();
            return false;
        }
        bool same = PyUnicode_Check(m) && PyUnicode_CompareWithASCIIString(m, origin) == 0;
        Py_DECREF(m);
        return same;
    }
    return false;
}

// The namespace of the loaded module that `obj.__module__` names, or
// nothing.
Obj defining_namespace(PyObject* obj) {
    Obj modname = Obj::maybe(PyObject_GetAttrString(obj, "__module__"));
    if (!modname.valid()) {
        PyErr_Clear();
        return Obj();
    }
    if (!PyUnicode_Check(modname.get())) return Obj();
    Obj mod = sys_module(modname.get());
    if (!mod.valid() || !PyModule_Check(mod.get())) return Obj();
    return Obj::ref(PyModule_GetDict(mod.get()));
}

// A function another module defined and this one imported: the module its
// __module__ names binds it under its own name.
bool imported_function(PyObject* f) {
    Obj globals = defining_namespace(f);
    if (!globals.valid() || PyFunction_GET_GLOBALS(f) != globals.get()) return false;
    Obj name = Obj::maybe(PyObject_GetAttrString(f, "__name__"));
    if (!name.valid()) {
        PyErr_Clear();
        return false;
    }
    PyObject* bound = PyDict_GetItemWithError(globals.get(), name.get());
    if (!bound) PyErr_Clear();
    return bound == f;
}

bool own_entry(PyObject* value, PyObject* globals);

// Whether the function a wrapper holds in `attr` is the module's own.
bool own_attribute(PyObject* wrapper, const char* attr, PyObject* globals) {
    PyObject* f = PyObject_GetAttrString(wrapper, attr);
    if (!f) {
        PyErr_Clear();
        return false;
    }
    bool ok = own_entry(f, globals);
    Py_DECREF(f);
    return ok;
}

// Whether an entry of a namespace or class dictionary is what its owner
// defined: functions (also behind staticmethod, classmethod, property) must
// have `globals` as theirs; other callables must be built-in descriptors or
// classes; plain values are accepted.
bool own_entry(PyObject* value, PyObject* globals) {
    if (PyFunction_Check(value))
        return PyFunction_GET_GLOBALS(value) == globals || imported_function(value);
    if (std::strcmp(Py_TYPE(value)->tp_name, "functools._lru_cache_wrapper") == 0) {
        return own_attribute(value, "__wrapped__", globals);
    }
    if (PyObject_TypeCheck(value, &PyStaticMethod_Type) || PyObject_TypeCheck(value, &PyClassMethod_Type)) {
        return own_attribute(value, "__func__", globals);
    }
    if (PyObject_TypeCheck(value, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) {
            PyObject* f = PyObject_GetAttrString(value, part);
            if (!f) {
                PyErr_Clear();
                return false;
            }
            bool ok = f == Py_None || own_entry(f, globals);
            Py_DECREF(f);
            if (!ok) return false;
        }
        return true;
    }
    if (PyModule_Check(value)) {
        // A module bound in a namespace is the real one of its name.
        const char* name = PyModule_GetName(value);
        if (!name) {
            PyErr_Clear();
            return false;
        }
        Obj real = sys_module(name);
        return real.get() == value;
    }
    if (PyType_Check(value) || PyCFunction_Check(value)) return true;
    // operator.itemgetter and its kind (pathlib's helpers on 3.13).
    if (std::strncmp(Py_TYPE(value)->tp_name, "operator.", 9) == 0) return true;
    // The frame's own function type (each module has its copy of the frame).
    if (std::strcmp(Py_TYPE(value)->tp_name, function_type()->tp_name) == 0) return true;
    PyTypeObject* t = Py_TYPE(value);
    if (t == &PyMethodDescr_Type || t == &PyClassMethodDescr_Type || t == &PyWrapperDescr_Type ||
        t == &PyMemberDescr_Type || t == &PyGetSetDescr_Type)
        return true;
    return !PyCallable_Check(value);
}

// Py_BuildValue's "O&" converter of the audit probe below: it only runs when
// the event would reach an audit hook, and its failure stops the event there.
PyObject* note_audit_hook(void* flag) {
    *static_cast<bool*>(flag) = true;
    PyErr_SetNone(PyExc_LookupError);
    return nullptr;
}

}  // namespace

bool Guard::audit_hooks_active() {
    // PySys_Audit builds the event's arguments only when some hook (or
    // tracing of audit events) would see it; the probe's argument fails to
    // build, so no hook ever sees the probe event itself.
    bool active = false;
    PyObject* pending = PyErr_GetRaisedException();
    if (PySys_Audit("velmora.fastpath", "O&", note_audit_hook, &active) < 0) {
        PyErr_Clear();
        active = true;
    }
    PyErr_SetRaisedException(pending);
    return active;
}

Guard::DictWatch& Guard::watch(const Obj& dict) {
    for (auto& d : st_.dicts)
        if (d.dict.is(dict) && !d.copy.valid()) return d;
    DictWatch& d = st_.dicts.emplace_back(DictWatch{dict, {}, Obj()});
    require(watch_dict(dict.get(), &d.seen, &st_.fresh));
    return d;
}

namespace {

// The warnings machinery keeps, in the namespace of a module a warning is
// attributed to, its registry of warnings already shown.  No code reads it
// as a name, so a whole namespace is the same with it or without it.
bool warning_registry(PyObject* key) {
    static PyObject* name = PyUnicode_InternFromString("__warningregistry__");
    return name && PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0;
}

Py_ssize_t size_without_registry(PyObject* dict) {
    PyObject *k, *v;
    Py_ssize_t pos = 0, n = 0;
    while (PyDict_Next(dict, &pos, &k, &v))
        if (!warning_registry(k)) ++n;
    return n;
}

}  // namespace

bool Guard::holds_entries(const DictWatch& d) {
    if (d.copy.valid()) {
        if (size_without_registry(d.dict.get()) != size_without_registry(d.copy.get())) return false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d.copy.get(), &pos, &k, &v)) {
            if (warning_registry(k)) continue;
            PyObject* now = PyDict_GetItemWithError(d.dict.get(), k);
            if (!now) PyErr_Clear();
            if (now != v) return false;
        }
        return true;
    }
    for (const Entry& e : d.entries) {
        PyObject* now = PyDict_GetItemWithError(d.dict.get(), e.key.get());
        if (!now && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (now != e.value.get()) return false;
    }
    return true;
}

// A watch is marked fresh before the comparison: a change made meanwhile
// (a comparison may run an __eq__) marks it stale again, and it is checked
// once more at the next call.
bool Guard::revalidate(DictWatch& d) {
    if (d.seen == Seen::bad) return false;
    d.seen = Seen::fresh;
    bool same = holds_entries(d);
    if (!same && d.seen == Seen::fresh) d.seen = Seen::bad;
    return same && d.seen == Seen::fresh;
}

bool Guard::revalidate(TypeWatch& t) {
    if (t.seen == Seen::bad) return false;
    // Re-armed first, so that a modification from now on is reported.
    PyObject* mro = t.mro.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if ((PyType_GetFlags(base) & Py_TPFLAGS_HEAPTYPE) && !rearm_type(base))
            return false;  // stays stale: checked again at the next call
    }
    t.seen = Seen::fresh;
    bool same = reinterpret_cast<PyTypeObject*>(t.type.get())->tp_mro == mro;
    for (auto& d : t.dicts)
        if (same && !holds_entries(d)) same = false;
    if (!same && t.seen == Seen::fresh) t.seen = Seen::bad;
    return same && t.seen == Seen::fresh;
}

bool Guard::refresh() {
    if (!st_.verified) verify();
    if (st_.broken) return false;
    st_.fresh = true;  // a watcher firing during the checks clears it again
    for (auto& d : st_.dicts)
        if (d.seen != Seen::fresh && !revalidate(d)) return st_.fresh = false;
    for (auto& t : st_.types)
        if (t.seen != Seen::fresh && !revalidate(t)) return st_.fresh = false;
    return st_.fresh;
}

void Guard::verify() {
    st_.verified = true;
    for (const Origin& o : st_.origins) {
        if (o.each) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o.value.get(), &pos, &k, &v))
                if (!own_entry(v, o.globals.get())) st_.broken = true;
            continue;
        }
        bool ok = o.origin ? from_origin(o.value.get(), o.origin) : own_entry(o.value.get(), o.globals.get());
        if (!ok) st_.broken = true;
    }
    st_.origins.clear();
}

Guard& Guard::global(const Module& m, const char* name, const char* origin) {
    Obj key = Obj::ref(intern(name));
    PyObject* local = PyDict_GetItemWithError(m.dict().get(), key.get());
    if (!local && PyErr_Occurred()) throw_error();
    if (local) {
        if (origin) st_.origins.push_back(Origin{Obj::ref(local), origin, Obj()});
        watch(m.dict()).entries.push_back(Entry{key, Obj::ref(local)});
        return *this;
    }
    // Resolved through the built-ins: the name must stay absent here.
    watch(m.dict()).entries.push_back(Entry{key, Obj()});
    Obj builtins = import_module("builtins");
    return attr(builtins, name, origin ? origin : "builtins");
}

Guard& Guard::attr(const Obj& owner, const char* name, const char* origin) {
    Obj key = Obj::ref(intern(name));
    Obj dict = Obj::ref(PyModule_GetDict(owner.get()));
    PyObject* v = PyDict_GetItemWithError(dict.get(), key.get());
    if (!v && PyErr_Occurred()) throw_error();
    require(v != nullptr);
    if (v) st_.origins.push_back(Origin{Obj::ref(v), origin, Obj()});
    watch(dict).entries.push_back(Entry{key, v ? Obj::ref(v) : Obj()});
    return *this;
}

bool Guard::watches_whole(const Obj& dict) const {
    for (const auto& d : st_.dicts)
        if (d.dict.is(dict) && d.copy.valid()) return true;
    return false;
}

namespace {

// A name a module imports lazily (`lazy import`, CPython 3.15) holds a
// placeholder until its first use replaces it with the object: a change of
// the namespace that no user made.  Such names are resolved before the
// namespace is captured, through the module as any use would; one that
// cannot be resolved stays, and its first use breaks the guard.
void resolve_lazy_imports(const Obj& dict) {
    PyObject* name = PyDict_GetItemString(dict.get(), "__name__");  // borrowed
    Obj mod = name && PyUnicode_Check(name) ? sys_module(name) : Obj();
    if (!mod.valid() || !PyModule_Check(mod.get()) || PyModule_GetDict(mod.get()) != dict.get()) return;
    std::vector<Obj> lazy;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.get(), &pos, &k, &v))
        if (std::strcmp(Py_TYPE(v)->tp_name, "lazy_import") == 0) lazy.push_back(Obj::ref(k));
    for (const Obj& key : lazy) {
        PyObject* resolved = PyObject_GetAttr(mod.get(), key.get());
        if (resolved) Py_DECREF(resolved);
        else PyErr_Clear();
    }
}

}  // namespace

void Guard::watch_whole(const Obj& dict) {
    if (watches_whole(dict)) return;
    resolve_lazy_imports(dict);
    Obj copy = Obj::steal(PyDict_Copy(dict.get()));
    st_.origins.push_back(Origin{copy, nullptr, dict, true});
    DictWatch& d = st_.dicts.emplace_back(DictWatch{dict, {}, copy});
    require(watch_dict(dict.get(), &d.seen, &st_.fresh));
}

Guard& Guard::namespace_of(const Obj& module) {
    watch_whole(Obj::ref(PyModule_GetDict(module.get())));
    return *this;
}

Guard& Guard::type(const Obj& cls, bool namespaces) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.get());
    TypeWatch& t = st_.types.emplace_back(TypeWatch{cls, Obj::ref(tp->tp_mro), {}});
    PyObject* mro = t.mro.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!(PyType_GetFlags(base) & Py_TPFLAGS_HEAPTYPE)) continue;  // built-in classes cannot change
        Obj globals = defining_namespace(reinterpret_cast<PyObject*>(base));
        require(globals.valid());
        Obj dict = Obj::steal(PyType_GetDict(base));
        Obj copy = Obj::steal(PyDict_Copy(dict.get()));
        if (globals.valid()) st_.origins.push_back(Origin{copy, nullptr, globals, true});
        t.dicts.push_back(DictWatch{dict, {}, copy});
        // A modification of the class through its type (setattr, new bases)
        // and any change of its dictionary.
        require(watch_type(base, &t.seen, &st_.fresh) && watch_dict(dict.get(), &t.seen, &st_.fresh));
        // The namespace the class's methods read their globals from.
        if (namespaces && globals.valid()) watch_whole(globals);
    }
    return *this;
}

// ---- system calls -----------------------------------------------------------

namespace sys {

bool fs_bytes(const Obj& path, std::string& out) {
    if (!PyUnicode_CheckExact(path.get())) return false;
    PyObject* b = PyUnicode_EncodeFSDefault(path.get());
    if (!b) {
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out.find('\0') == std::string::npos;
}

bool fspath_bytes(const Obj& path, std::string& out) {
    PyObject* s = PyOS_FSPath(path.get());
    if (!s) {
        PyErr_Clear();
        return false;
    }
    Obj str = Obj::maybe(s);
    return fs_bytes(str, out);
}

int stat(const std::string& path, struct ::stat& st) {
    return without_gil([&] { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; });
}

int mkdir(const std::string& path, unsigned mode) {
    return without_gil([&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno; });
}

int read_file(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    return without_gil([&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int err = 0;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (n == 0) break;
            if (out.size() + static_cast<std::size_t>(n) > limit) {
                err = EFBIG;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return err;
    });
}

int has_entry_nogil(const std::string& dir, bool& found) {
    found = false;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    alignas(8) char buf[2048];
    int err = 0;
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        for (long off = 0; off < n && !found;) {
            auto* e = reinterpret_cast<struct ::dirent64*>(buf + off);
            const char* name = e->d_name;
            if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) found = true;
            off += e->d_reclen;
        }
        if (found) break;
    }
    ::close(fd);
    return err;
}

int has_entry(const std::string& dir, bool& found) {
    return without_gil([&] { return has_entry_nogil(dir, found); });
}

int kill(long pid, int sig) {
    return without_gil([&] { return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno; });
}

bool exists_ignores(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

}  // namespace sys

namespace {

Guard* g_path_guard = nullptr;
PyObject* g_posix_path = nullptr;  // pathlib.PosixPath, kept for the process
// Offsets of PurePath's `_str` (the formatted path, once made) and
// `_raw_paths` (the segments it was made of) slots; -1 when this pathlib
// has no such slots, and os.fspath() is used.
Py_ssize_t g_str_slot = -1, g_raw_paths_slot = -1;

Py_ssize_t slot_offset(const Obj& cls, const char* name) {
    Obj dict = Obj::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())));
    PyObject* d = PyDict_GetItemString(dict.get(), name);
    if (!d || Py_TYPE(d) != &PyMemberDescr_Type) return -1;
    PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    return m->type == Py_T_OBJECT_EX ? m->offset : -1;
}

PyObject* slot(PyObject* o, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset);
}

// The segments a path was made of, joined as posixpath.join joins them: the
// kernel resolves the result exactly as the formatted path (pathlib only
// drops "." parts and repeated slashes).  False for what pathlib would
// change in meaning: an empty segment, a trailing slash or a final ".".
bool joined_segments(PyObject* raw, std::string& out) {
    if (!PyList_CheckExact(raw) || PyList_GET_SIZE(raw) == 0) return false;
    out.clear();
    std::string part;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
        if (!sys::fs_bytes(Obj::ref(PyList_GET_ITEM(raw, i)), part) || part.empty()) return false;
        if (part[0] == '/') out.clear();
        else if (!out.empty() && out.back() != '/') out += '/';
        out += part;
    }
    // A final "." names the directory itself for pathlib but requires one of
    // the kernel.
    if (out == "." || (out.size() >= 2 && out.compare(out.size() - 2, 2, "/.") == 0)) return false;
    return out.back() != '/' || out.find_first_not_of('/') == std::string::npos;
}

}  // namespace

void init_path_guard() {
    if (g_path_guard) return;
    Obj pathlib = import_module("pathlib");
    Obj os = import_module("os");
    Obj posix_path = pathlib.attr("PosixPath");
    auto* guard = new Guard();  // lives as long as the process
    guard->namespace_of(pathlib)
        .type(posix_path, true)
        .attr(os, "stat", "posix")
        .attr(os, "mkdir", "posix")
        .attr(os, "listdir", "posix")
        .attr(os, "scandir", "posix")
        .attr(os, "fspath", "posix");
    Obj pure_path = pathlib.attr("PurePath");
    g_str_slot = slot_offset(pure_path, "_str");
    g_raw_paths_slot = slot_offset(pure_path, "_raw_paths");
    g_posix_path = posix_path.release();
    g_path_guard = guard;
}

bool guarded_path(const Obj& path) {
    return g_path_guard && Py_TYPE(path.get()) == reinterpret_cast<PyTypeObject*>(g_posix_path) &&
           g_path_guard->holds();
}

bool guarded_path_bytes(const Obj& path, std::string& out) {
    if (!guarded_path(path)) return false;
    if (g_str_slot >= 0 && g_raw_paths_slot >= 0) {
        if (PyObject* formatted = slot(path.get(), g_str_slot))
            return sys::fs_bytes(Obj::ref(formatted), out);
        PyObject* raw = slot(path.get(), g_raw_paths_slot);
        if (raw && joined_segments(raw, out)) return true;
    }
    return sys::fspath_bytes(path, out);
}

bool path_exists(const Obj& path) {
    std::string p;
    struct ::stat st;
    if (guarded_path_bytes(path, p)) {
        int err = sys::stat(p, st);
        if (err == 0) return true;
        if (sys::exists_ignores(err)) return false;
    }
    return truthy(path.call_method("exists"));
}

void path_mkdir_exist_ok(const Obj& path) {
    std::string p;
    if (guarded_path_bytes(path, p)) {
        int err = sys::mkdir(p, 0777);
        if (err == 0) return;
        struct ::stat st;
        if (err == EEXIST && sys::stat(p, st) == 0 && S_ISDIR(st.st_mode)) return;
    }
    path.call_method("mkdir", kw("parents", true), kw("exist_ok", true));
}

Obj path_join(const Obj& path, const char* part) {
    // PurePath.__truediv__ is with_segments(self, part), which is
    // type(self)(self, part): the class is called directly.
    if (guarded_path(path)) {
        PyObject* args[] = {path.get(), intern(part)};
        return Obj::steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(Py_TYPE(path.get())), args, 2, nullptr));
    }
    return path / part;
}

Obj path_mtime(const Obj& path) {
    std::string p;
    struct ::stat st;
    if (guarded_path_bytes(path, p) && sys::stat(p, st) == 0) {
        // As os.stat computes st_mtime.
        double sec = static_cast<double>(st.st_mtim.tv_sec);
        return Obj(sec + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9);
    }
    return path.call_method("stat").attr("st_mtime");
}

}  // namespace frame
