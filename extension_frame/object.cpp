// Owned references, the Error mechanism and the helper layer of module bodies (object.h).
#include "object.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <vector>

namespace frame {

// An error raised while another is being handled (and not yet taken by an
// except clause) gets that one as its __context__, as the interpreter does.
static void chain_to_handled(PyObject* exc) {
    // Only while a catch handler is active does std::current_exception return something; an Error
    // built outside any handler gets no context here.
    std::exception_ptr current = std::current_exception();
    if (!current || !exc) return;
    try {
        std::rethrow_exception(current);
    } catch (const Error& handled) {
        PyObject* outer = handled.exception();
        // PyException_SetContext steals a reference, hence the new one. An Error whose exception
        // was already taken (by except() or caught()) has none, so nothing is chained to it; the
        // identity check keeps an exception from becoming its own context.
        if (outer && outer != exc) PyException_SetContext(exc, Py_NewRef(outer));
    } catch (const std::exception&) {
        // Not a Python exception: nothing to chain to.
    }
}

// Takes the exception now raised and clears the indicator. With none raised it substitutes a
// SystemError, so after this constructor exc_ is never null.
Error::Error() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    exc_ = PyErr_GetRaisedException();
    chain_to_handled(exc_);
}
// Takes over the caller's reference: reraise() passes a new one for this reason.
Error::Error(PyObject* exc) : exc_(exc) { chain_to_handled(exc_); }
Error::Error(const Error& o) : exc_(Py_XNewRef(o.exc_)) {}
// Releases the reference still held, if take() has not claimed it.
Error::~Error() noexcept(false) {
    if (exc_) drop_ref(exc_);
}

// Hands ownership to the caller and leaves this Error empty. A second take() returns a fresh
// SystemError instead of null, so callers always receive an exception object.
PyObject* Error::take() {
    PyObject* e = exc_;
    exc_ = nullptr;
    if (!e) {
        PyErr_SetString(PyExc_SystemError, "exception already handled");
        e = PyErr_GetRaisedException();
    }
    return e;
}

// PyErr_SetRaisedException steals the reference take() hands over, so the Error keeps nothing
// afterwards.
void Error::restore() { PyErr_SetRaisedException(take()); }

// Meant right after a C API call has reported failure with the exception set.
void throw_error() { throw Error(); }

PyObject* Obj::from_utf8(const char* s) {
    PyObject* p = PyUnicode_FromString(s);
    if (!p) throw_error();
    return p;
}
// The explicit size keeps embedded NUL bytes that a C-string constructor would cut off.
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

// The intern table: open addressing with linear probing, never shrinking.
// The strings are interned and immortal, so borrowed pointers stay valid for
// the life of the process.
static InternSlot g_intern_initial[64];
// Points at the static table until the first growth; capacity is always a power of two, and the
// mask is capacity minus one.
InternSlot* g_intern_slots = g_intern_initial;
std::size_t g_intern_mask = 63;
static std::size_t g_intern_used = 0;

// Keys are hashed by pointer, not text, so two different pointers to equal text take two slots
// that map to the same interned string. The static initial array is never deleted.
static void intern_grow() {
    std::size_t size = (g_intern_mask + 1) * 2;
    auto* slots = new InternSlot[size]();
    for (std::size_t i = 0; i <= g_intern_mask; ++i) {
        const InternSlot& e = g_intern_slots[i];
        if (!e.key) continue;
        std::size_t j = pointer_hash(e.key) & (size - 1);
        while (slots[j].key) j = (j + 1) & (size - 1);
        slots[j] = e;
    }
    if (g_intern_slots != g_intern_initial) delete[] g_intern_slots;
    g_intern_slots = slots;
    g_intern_mask = size - 1;
}

// Probes from the key's hash until it finds the same pointer or an empty slot.
PyObject* intern_slow(const char* s) {
    std::size_t i = pointer_hash(s) & g_intern_mask;
    for (;; i = (i + 1) & g_intern_mask) {
        if (g_intern_slots[i].key == s) return g_intern_slots[i].value;
        if (!g_intern_slots[i].key) break;
    }
    PyObject* u = PyUnicode_InternFromString(s);
    if (!u) throw_error();
    // Keeps the table at most a quarter full: with 64 slots and 16 used, (16+1)*4 = 68 > 64, so it
    // grows to 128 before the 17th entry. Growth moves every slot, so the insertion point is
    // probed again.
    if ((g_intern_used + 1) * 4 > g_intern_mask + 1) {
        intern_grow();
        i = pointer_hash(s) & g_intern_mask;
        while (g_intern_slots[i].key) i = (i + 1) & g_intern_mask;
    }
    g_intern_slots[i] = {s, u};
    ++g_intern_used;
    return u;
}

// Other objects, and names the namespace lacks, go through ordinary attribute lookup.
Obj Obj::attr(const char* name) const {
    PyObject* key = intern(name);
    // A module's own names straight from its namespace, as getattr finds them.
    if (PyObject* v = module_entry(p_, key)) return borrow(v);
    return steal(PyObject_GetAttr(p_, key));
}

void Obj::set_attr(const char* name, const Obj& value) const {
    if (PyObject_SetAttr(p_, intern(name), value.get()) < 0) throw_error();
}

bool Obj::has_attr(const char* name) const {
    PyObject* out = nullptr;
    // get_optional_attr returns 1 when found, 0 when absent and negative on error; the reference
    // is dropped before the error check so it is released either way.
    int r = get_optional_attr(p_, intern(name), &out);
    Py_XDECREF(out);
    if (r < 0) throw_error();
    return r == 1;
}

Obj Obj::operator[](const Obj& key) const { return steal(PyObject_GetItem(p_, key.get())); }

namespace detail {

// Positionals then keyword values in one array, with the names tuple.
struct Flat {
    // At most 16 arguments in all; positionals come first, then keyword values in the order of the
    // names tuple. The pointers are borrowed and live only as long as the caller's objects.
    PyObject* all[16];
    Obj names;
    Flat(PyObject* const* pos, size_t npos, const Kw* const* kws, size_t nkw) {
        if (npos + nkw > 16) {
            PyErr_SetString(PyExc_SystemError, "too many call arguments");
            throw_error();
        }
        for (size_t i = 0; i < npos; ++i) all[i] = pos[i];
        // Without keywords the names tuple stays unset, which vectorcall reads as no keyword
        // names.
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
    // The count is passed without PY_VECTORCALL_ARGUMENTS_OFFSET, so the callee may not write in
    // front of the array.
    return Obj::steal(PyObject_Vectorcall(callable, f.all, npos, f.names.get()));
}

Obj method_call(const char* name, PyObject* const* pos, size_t npos, const Kw* const* kws,
                size_t nkw) {
    Flat f(pos, npos, kws, nkw);
    // PyObject_VectorcallMethod takes the receiver as the first argument, so pos[0] must be the
    // object and npos counts it.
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
    // Fails for a non-str and for text with lone surrogates, which have no strict UTF-8 form; the
    // result is a copy of the buffer.
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) throw_error();
    return std::string(c, static_cast<size_t>(n));
}

std::string bytes_value(const Obj& b) {
    char* data;
    Py_ssize_t n;
    // Only bytes objects are accepted; the explicit length keeps embedded NULs.
    if (PyBytes_AsStringAndSize(b.get(), &data, &n) < 0) throw_error();
    return std::string(data, static_cast<size_t>(n));
}

// surrogatepass writes lone surrogates as their three-byte forms, so decode_surrogatepass gives
// back exactly the text given here.
std::string encode_surrogatepass(const Obj& s) {
    return bytes_value(Obj::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass")));
}

Obj decode_surrogatepass(const std::string& bytes) {
    return Obj::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass"));
}

long long to_ll(const Obj& o) {
    // -1 is both a valid value and the error sign, so PyErr_Occurred decides; out-of-range ints
    // raise OverflowError.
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

// PyType_GetName gives the type's __name__, without module or enclosing class.
Obj type_name(const Obj& o) { return Obj::steal(PyType_GetName(Py_TYPE(o.get()))); }

bool isinstance(const Obj& o, const Obj& cls) { return isinstance(o, cls.get()); }
bool isinstance(const Obj& o, PyObject* cls) {
    int r = PyObject_IsInstance(o.get(), cls);
    if (r < 0) throw_error();
    return r == 1;
}

static bool compare(const Obj& a, const Obj& b, int op) {
    // PyObject_RichCompareBool treats identity as equality, so eq(x, x) is true and ne(x, x) false
    // even for a NaN float.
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
// Division as path joining, as with pathlib paths; the string overload uses the interned str as
// the right operand.
Obj operator/(const Obj& path, const Obj& part) { return truediv(path, part); }
Obj operator/(const Obj& path, const char* part) {
    return Obj::steal(PyNumber_TrueDivide(path.get(), intern(part)));
}

// is_str and is_dict accept only the exact types, not subclasses; is_int accepts subclasses, so a
// bool passes.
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
    // Calls the object's own startswith method, so any object that has one works.
    Obj r = s.call_method("startswith", prefix);
    return truthy(r);
}

// The buffer holds UTF-8 bytes; text that is not valid UTF-8 makes build() raise
// UnicodeDecodeError.
Text& Text::operator<<(const char* s) { buf_ += s; return *this; }
Text& Text::operator<<(const std::string& s) { buf_ += s; return *this; }
Text& Text::operator<<(long long v) { buf_ += std::to_string(v); return *this; }
Text& Text::operator<<(const Obj& o) {
    // An exact str is used as is; everything else, str subclasses included, goes through str().
    Obj s = PyUnicode_CheckExact(o.get()) ? o : str(o);
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) {
        // Text that has no UTF-8 form (lone surrogates): keep it exact by
        // escaping the same way the interpreter's "surrogateescape" does.
        PyErr_Clear();
        // Bytes written with surrogatepass are read back the same way by build(), so lone
        // surrogates survive the round trip.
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

// PyTuple_SET_ITEM steals a reference, so each item gets a new one and the caller keeps its own;
// an empty list gives the empty tuple.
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

Obj get_from_mapping(const Obj& mapping, const Obj& key, const Obj& dflt) {
    // Calls the object's get method, so any mapping that has one works.
    return mapping.call_method("get", key, dflt);
}

// Behaves like `a, b = value`: a TypeError from getting the iterator is replaced with the
// interpreter's own message; other errors pass through.
void unpack(const Obj& value, Obj& a, Obj& b) {
    PyObject* it_raw = PyObject_GetIter(value.get());
    if (!it_raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.get())->tp_name);
        }
        throw_error();
    }
    Obj it = Obj::steal(it_raw);
    Obj items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.get());
        // Exhaustion and failure both return null; only the set error tells them apart. A one-item
        // iterable gives "expected 2, got 1".
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw_error();
        }
        items[i] = Obj::steal(item);
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw_error();
    }
    // A null third item may also be an iterator error, which propagates here.
    if (PyErr_Occurred()) throw_error();
    // The outputs are written only after unpacking succeeded, so on any error a and b keep their
    // old values.
    a = items[0];
    b = items[1];
}

// The Error constructor takes the exception just set and chains it to any exception being handled.
void raise(PyObject* type, const Obj& message) {
    PyErr_SetObject(type, message.get());
    throw Error();
}
void raise(const Obj& type, const Obj& message) { raise(type.get(), message); }

void reraise(const Obj& exc) { throw Error(exc.new_ref()); }

void raise_in_context(PyObject* type, const Obj& message, const Obj& context) {
    PyErr_SetObject(type, message.get());
    // Built inside a handler, the Error may already have the handled exception as context; the
    // explicit context replaces it. SetContext steals, hence new_ref.
    Error fresh;
    PyException_SetContext(fresh.exception(), context.new_ref());
    throw fresh;
}

// Must be called inside a catch block, since a bare throw with no active exception terminates the
// program. A non-matching Error, or any other exception, propagates unchanged.
Obj except(PyObject* type) {
    try {
        throw;
    } catch (Error& e) {
        int match = PyErr_GivenExceptionMatches(e.exception(), type);
        if (!match) throw;
        // Taking the exception empties the Error, so it no longer counts as being handled for
        // chaining and its destructor releases nothing.
        return Obj::steal(e.take());
    }
}
Obj except(const Obj& type) { return except(type.get()); }

bool matches(const Obj& exc, PyObject* type) {
    return PyErr_GivenExceptionMatches(exc.get(), type) != 0;
}
bool matches(const Obj& exc, const Obj& type) { return matches(exc, type.get()); }

Obj caught() {
    try {
        throw;
    } catch (Error& e) {
        return Obj::steal(e.take());
    }
}

namespace {

// The interpreter's own __import__: the built-in function of that name of
// the builtins module, found once and then known by identity.
PyObject* g_original_import = nullptr;  // kept for the process

// Recognised by shape: a C function bound to a module named builtins whose __name__ is
// "__import__". Any error on the way is cleared and counts as not matching.
bool is_builtins_import(PyObject* f) {
    if (!PyCFunction_Check(f)) return false;
    PyObject* owner = PyCFunction_GetSelf(f);
    if (!owner || !PyModule_Check(owner)) return false;
    const char* owner_name = PyModule_GetName(owner);
    Obj name = Obj::maybe(PyObject_GetAttrString(f, "__name__"));
    if (!owner_name || !name.valid()) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(owner_name, "builtins") == 0 && PyUnicode_Check(name.get()) &&
           PyUnicode_CompareWithASCIIString(name.get(), "__import__") == 0;
}

// builtins.__import__ as the running code sees it is the interpreter's own.
bool builtin_import_is_original() {
    PyObject* builtins = PyEval_GetBuiltins();
    if (!builtins) return false;
    PyObject* f = PyDict_GetItemWithError(builtins, intern("__import__"));
    if (!f) {
        PyErr_Clear();
        return false;
    }
    // After the first match only identity counts; a replacement found before any match is never
    // cached.
    if (f == g_original_import) return true;
    if (g_original_import || !is_builtins_import(f)) return false;
    g_original_import = Py_NewRef(f);
    return true;
}

}  // namespace

// Dotted names always go through PyImport_Import.
Obj import_module(const char* name) {
    // `import name` as the interpreter runs it: with the built-in __import__
    // straight to the import system (sys.modules first), else through the
    // replacement, which PyImport_Import calls.
    if (std::strchr(name, '.') == nullptr && builtin_import_is_original())
        return Obj::steal(PyImport_ImportModuleLevelObject(intern(name), nullptr, nullptr, nullptr, 0));
    return Obj::steal(PyImport_Import(intern(name)));
}

Obj expect_dict_or_none(const Obj& value) {
    // Only an exact dict or None passes, and the same object is returned; a dict subclass is
    // rejected.
    if (value.is_none() || PyDict_CheckExact(value.get())) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(value.get())->tp_name);
    throw Error();
}

void set_python_error(const std::exception& e) {
    // Gives a C++ exception a Python form: bad_alloc becomes MemoryError, anything else a
    // RuntimeError with its what() text.
    if (dynamic_cast<const std::bad_alloc*>(&e))
        PyErr_NoMemory();
    else
        PyErr_SetString(PyExc_RuntimeError, e.what());
}

// Set by the atexit callback below; a relaxed store is enough for a lone flag.
std::atomic<bool> g_exiting{false};

void drop_ref_at_exit(PyObject* p) {
    // A thread the interpreter ends has no thread state while it waits for
    // the lock; every other thread that runs the frame holds the lock.
    if (PyGILState_Check()) Py_DECREF(p);
}

namespace {

PyObject* mark_exiting(PyObject*, PyObject*) {
    g_exiting.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}

// Static storage because the function object made from it keeps pointing at this definition.
PyMethodDef g_mark_exiting = {"_mark_exiting", mark_exiting, METH_NOARGS, nullptr};

}  // namespace

void watch_exit() {
    // atexit callbacks run in the main thread after the non-daemon threads
    // have been joined and before the interpreter starts ending the others.
    static bool registered = false;
    // Registers once per library; the flag is set only after register() succeeded, so a failed
    // attempt is retried on the next call.
    if (registered) return;
    Obj mark = Obj::steal(PyCFunction_New(&g_mark_exiting, nullptr));
    import_module("atexit").call_method("register", mark);
    registered = true;
}

}  // namespace frame
