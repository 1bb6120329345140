#include "object.h"

#include <new>
#include <stdexcept>
#include <unordered_map>

namespace frame {

void throw_error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw Error{};
}

Obj::Obj(const char* utf8) : p_(PyUnicode_FromString(utf8)) { if (!p_) throw_error(); }
Obj::Obj(const std::string& utf8)
    : p_(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()))) {
    if (!p_) throw_error();
}
Obj::Obj(long long v) : p_(PyLong_FromLongLong(v)) { if (!p_) throw_error(); }
Obj::Obj(unsigned long long v) : p_(PyLong_FromUnsignedLongLong(v)) { if (!p_) throw_error(); }
Obj::Obj(double v) : p_(PyFloat_FromDouble(v)) { if (!p_) throw_error(); }

Obj none() { return Obj::borrow(Py_None); }
Obj py_true() { return Obj::borrow(Py_True); }
Obj py_false() { return Obj::borrow(Py_False); }

PyObject* intern(const char* s) {
    // Keyed by the literal's address: callers pass string literals.
    static std::unordered_map<const char*, PyObject*> cache;
    auto it = cache.find(s);
    if (it != cache.end()) return it->second;
    PyObject* u = PyUnicode_InternFromString(s);
    if (!u) throw_error();
    cache.emplace(s, u);  // kept for the life of the process
    return u;
}

Obj Obj::attr(const char* name) const {
    return detail::with_pending_aside([&] { return steal(PyObject_GetAttr(p_, intern(name))); });
}

void Obj::set_attr(const char* name, const Obj& value) const {
    if (PyObject_SetAttr(p_, intern(name), value.get()) < 0) throw_error();
}

bool Obj::has_attr(const char* name) const {
    PyObject* out = nullptr;
    int r = _PyObject_LookupAttr(p_, intern(name), &out);
    Py_XDECREF(out);
    if (r < 0) throw_error();
    return r == 1;
}

Obj Obj::operator[](const Obj& key) const { return steal(PyObject_GetItem(p_, key.get())); }

namespace detail {

// Positionals then keyword values in one array, with the names tuple.
struct Flat {
    PyObject* all[16];
    Obj names;
    Flat(PyObject* const* pos, size_t npos, const Kw* const* kws, size_t nkw) {
        if (npos + nkw > 16) {
            PyErr_SetString(PyExc_SystemError, "too many call arguments");
            throw_error();
        }
        for (size_t i = 0; i < npos; ++i) all[i] = pos[i];
        if (nkw == 0) return;
        names = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        for (size_t i = 0; i < nkw; ++i) {
            all[npos + i] = kws[i]->value.get();
            PyTuple_SET_ITEM(names.get(), i, Py_NewRef(intern(kws[i]->name)));
        }
    }
};

Obj vectorcall(PyObject* callable, PyObject* const* pos, size_t npos, const Kw* const* kws,
               size_t nkw) {
    Flat f(pos, npos, kws, nkw);
    return Obj::steal(PyObject_Vectorcall(callable, f.all, npos, f.names.get()));
}

Obj method_call(const char* name, PyObject* const* pos, size_t npos, const Kw* const* kws,
                size_t nkw) {
    Flat f(pos, npos, kws, nkw);
    return Obj::steal(PyObject_VectorcallMethod(intern(name), f.all, npos, f.names.get()));
}

}  // namespace detail

bool truthy(const Obj& o) {
    int r = PyObject_IsTrue(o.get());
    if (r < 0) throw_error();
    return r == 1;
}

Obj str(const Obj& o) { return Obj::steal(PyObject_Str(o.get())); }
Obj repr(const Obj& o) { return Obj::steal(PyObject_Repr(o.get())); }

std::string utf8(const Obj& s) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) throw_error();
    return std::string(c, static_cast<size_t>(n));
}

long long to_ll(const Obj& o) {
    long long v = PyLong_AsLongLong(o.get());
    if (v == -1 && PyErr_Occurred()) throw_error();
    return v;
}

double to_double(const Obj& o) {
    double v = PyFloat_AsDouble(o.get());
    if (v == -1.0 && PyErr_Occurred()) throw_error();
    return v;
}

Obj py_int(const Obj& o) { return Obj::steal(PyNumber_Long(o.get())); }

Obj type_name(const Obj& o) { return Obj::steal(PyType_GetName(Py_TYPE(o.get()))); }

bool isinstance(const Obj& o, const Obj& cls) { return isinstance(o, cls.get()); }
bool isinstance(const Obj& o, PyObject* cls) {
    int r = PyObject_IsInstance(o.get(), cls);
    if (r < 0) throw_error();
    return r == 1;
}

static bool compare(const Obj& a, const Obj& b, int op) {
    int r = PyObject_RichCompareBool(a.get(), b.get(), op);
    if (r < 0) throw_error();
    return r == 1;
}
bool eq(const Obj& a, const Obj& b) { return compare(a, b, Py_EQ); }
bool ne(const Obj& a, const Obj& b) {
    // Not `!eq`: `!=` may be defined on its own, as the interpreter allows.
    return compare(a, b, Py_NE);
}
bool lt(const Obj& a, const Obj& b) { return compare(a, b, Py_LT); }
bool gt(const Obj& a, const Obj& b) { return compare(a, b, Py_GT); }

Obj add(const Obj& a, const Obj& b) { return Obj::steal(PyNumber_Add(a.get(), b.get())); }
Obj sub(const Obj& a, const Obj& b) { return Obj::steal(PyNumber_Subtract(a.get(), b.get())); }
Obj mul(const Obj& a, const Obj& b) { return Obj::steal(PyNumber_Multiply(a.get(), b.get())); }
Obj truediv(const Obj& a, const Obj& b) { return Obj::steal(PyNumber_TrueDivide(a.get(), b.get())); }
Obj floordiv(const Obj& a, const Obj& b) { return Obj::steal(PyNumber_FloorDivide(a.get(), b.get())); }
Obj mod(const Obj& a, const Obj& b) { return Obj::steal(PyNumber_Remainder(a.get(), b.get())); }
Obj operator/(const Obj& path, const Obj& part) { return truediv(path, part); }
Obj operator/(const Obj& path, const char* part) {
    return Obj::steal(PyNumber_TrueDivide(path.get(), intern(part)));
}

bool is_str(const Obj& o) { return PyUnicode_CheckExact(o.get()); }
bool is_dict(const Obj& o) { return PyDict_CheckExact(o.get()); }
bool is_int(const Obj& o) { return PyLong_Check(o.get()); }

Py_ssize_t len(const Obj& o) {
    Py_ssize_t n = PyObject_Length(o.get());
    if (n < 0) throw_error();
    return n;
}

bool contains(const Obj& container, const Obj& item) {
    int r = PySequence_Contains(container.get(), item.get());
    if (r < 0) throw_error();
    return r == 1;
}

bool startswith(const Obj& s, const char* prefix) {
    Obj r = s.call_method("startswith", prefix);
    return truthy(r);
}

Text& Text::operator<<(const char* s) { buf_ += s; return *this; }
Text& Text::operator<<(const std::string& s) { buf_ += s; return *this; }
Text& Text::operator<<(long long v) { buf_ += std::to_string(v); return *this; }
Text& Text::operator<<(const Obj& o) {
    Obj s = PyUnicode_CheckExact(o.get()) ? o : str(o);
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) {
        // Text that has no UTF-8 form (lone surrogates): keep it exact by
        // escaping the same way the interpreter's "surrogateescape" does.
        PyErr_Clear();
        Obj b = Obj::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
        buf_.append(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
        return *this;
    }
    buf_.append(c, static_cast<size_t>(n));
    return *this;
}
Obj Text::build() const {
    return Obj::steal(PyUnicode_DecodeUTF8(buf_.data(), static_cast<Py_ssize_t>(buf_.size()),
                                           "surrogatepass"));
}

Obj new_dict() { return Obj::steal(PyDict_New()); }
Obj new_list() { return Obj::steal(PyList_New(0)); }

Obj tuple(std::initializer_list<Obj> items) {
    Obj t = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Obj& o : items) PyTuple_SET_ITEM(t.get(), i++, o.new_ref());
    return t;
}

Obj list(std::initializer_list<Obj> items) {
    Obj l = Obj::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Obj& o : items) PyList_SET_ITEM(l.get(), i++, o.new_ref());
    return l;
}

void append(const Obj& l, const Obj& item) {
    if (PyList_Append(l.get(), item.get()) < 0) throw_error();
}

void set_item(const Obj& container, const Obj& key, const Obj& value) {
    if (PyObject_SetItem(container.get(), key.get(), value.get()) < 0) throw_error();
}

Obj get(const Obj& mapping, const Obj& key, const Obj& dflt) {
    if (PyDict_CheckExact(mapping.get())) {
        PyObject* v = PyDict_GetItemWithError(mapping.get(), key.get());
        if (v) return Obj::borrow(v);
        if (PyErr_Occurred()) throw_error();
        return dflt;
    }
    return mapping.call_method("get", key, dflt);
}

void raise(PyObject* type, const Obj& message) {
    PyErr_SetObject(type, message.get());
    throw Error{};
}
void raise(const Obj& type, const Obj& message) { raise(type.get(), message); }

void reraise(const Obj& exc) {
    PyErr_SetRaisedException(exc.new_ref());
    throw Error{};
}

void raise_in_context(PyObject* type, const Obj& message, const Obj& context) {
    PyErr_SetObject(type, message.get());
    Obj fresh = Obj::maybe(PyErr_GetRaisedException());
    PyException_SetContext(fresh.get(), context.new_ref());
    PyErr_SetRaisedException(fresh.release());
    throw Error{};
}

Obj except(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) throw Error{};
    return Obj::maybe(PyErr_GetRaisedException());
}
Obj except(const Obj& type) { return except(type.get()); }

Obj import_module(const char* name) {
    return detail::with_pending_aside([&] { return Obj::steal(PyImport_Import(intern(name))); });
}

Obj expect_dict_or_none(const Obj& value) {
    if (value.is_none() || PyDict_Check(value.get())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value.get())->tp_name);
    throw Error{};
}

void set_python_error_from_current() {
    try {
        throw;
    } catch (const Error&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace frame
