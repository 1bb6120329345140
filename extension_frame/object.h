// Owned references, the one error mechanism and the small helper layer that
// module bodies are written in.
//
// A body never checks for NULL: every helper that can fail throws `Error`,
// which means "a Python exception is set"; the frame catches it once at the
// boundary of each callable and returns NULL to the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace frame {

class Obj;

// getattr(o, name) that reports a missing attribute as 0 with *out NULL
// instead of raising AttributeError; -1 with an exception set on any other
// failure.  The interpreter's own fast path is public from 3.13 on; 3.12
// has it only under a private name, so there the AttributeError is raised
// and cleared.
inline int get_optional_attr(PyObject* o, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, out);
#else
    *out = PyObject_GetAttr(o, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// The value a plain module holds under `name` in its namespace, borrowed, as
// getattr would find it: nullptr when getattr has to decide (a module of a
// subclass, a dunder name that may be a descriptor of the module type, a
// name the namespace lacks).  Never raises.
inline PyObject* module_entry(PyObject* o, PyObject* name) {
    if (!PyModule_CheckExact(o)) return nullptr;
    if (PyUnicode_GET_LENGTH(name) > 1 && PyUnicode_READ_CHAR(name, 0) == '_' &&
        PyUnicode_READ_CHAR(name, 1) == '_')
        return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(o), name);
    if (!v && PyErr_Occurred()) PyErr_Clear();  // getattr will raise it again
    return v;
}

// ---- the end of a thread at exit --------------------------------------
//
// On CPython 3.12 and 3.13 (3.14 on, and 3.13's later releases, leave it
// waiting) a thread that wants the interpreter's lock back while the
// interpreter is finalising (a daemon thread at exit) is ended where it
// waits, with pthread_exit: a forced unwind runs the cleanups of
// every frame up its stack, the frame's and the module bodies' included,
// without the lock and while the main thread tears the interpreter down.
// Any call into the interpreter (the retaking of the lock after a system
// call, Python code, a Py_DECREF that runs a finaliser) may be that place.
// So nothing that calls into the interpreter is noexcept (the unwind would
// end in std::terminate), no catch clause catches everything (see entry()),
// and, from the moment finalisation begins, a reference is dropped only by
// a thread that holds the lock: one that is being ended keeps what it holds
// (the process is ending).  `g_exiting` is set by the library's atexit
// callback, which runs before any thread can be ended this way.
extern std::atomic<bool> g_exiting;
// drop_ref() once finalisation has begun (out of line).
[[gnu::cold]] void drop_ref_at_exit(PyObject* p);
// Py_DECREF, except in a thread that is being ended.
inline void drop_ref(PyObject* p) {
    if (__builtin_expect(g_exiting.load(std::memory_order_relaxed), false)) return drop_ref_at_exit(p);
    Py_DECREF(p);
}
// Registers the callback that sets `g_exiting`; the frame calls it while the
// module initialises.
void watch_exit();

// The one error mechanism: a Python exception travelling up as a C++
// exception.  Constructing an Error takes the pending Python exception out of
// the thread state, so no exception is pending while handlers run (a handler
// may call into the interpreter freely, as an except clause does).  The frame
// puts it back at the callable's boundary.
class Error {
public:
    Error();                        // takes the pending exception (SystemError if none)
    explicit Error(PyObject* exc);  // steals a reference to an exception object
    Error(const Error& o);
    Error& operator=(const Error& o) = delete;
    ~Error() noexcept(false);  // a finaliser it runs may end the thread (see g_exiting)

    PyObject* exception() const { return exc_; }
    // Hands the exception over (a new reference); the Error is empty afterwards.
    PyObject* take();
    // Makes the exception pending again (for a return to the interpreter).
    void restore();

private:
    PyObject* exc_;
};

[[noreturn]] void throw_error();

// An interned, immortal str for a string literal; cached by address in an
// open-addressing table (kept at most a quarter full) whose hit path, probe
// loop included, is inlined here.
struct InternSlot {
    const char* key;
    PyObject* value;
};
extern InternSlot* g_intern_slots;
extern std::size_t g_intern_mask;
PyObject* intern_slow(const char* s);
// Hashes an address for a table keyed by pointers: objects and literals sit
// side by side, so the bits are mixed (Fibonacci hashing) to spread them.
inline std::size_t pointer_hash(const void* p) {
    auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 40);
}
inline PyObject* intern(const char* s) {
    for (std::size_t i = pointer_hash(s) & g_intern_mask;; i = (i + 1) & g_intern_mask) {
        const InternSlot& slot = g_intern_slots[i];
        if (slot.key == s) return slot.value;
        if (!slot.key) return intern_slow(s);
    }
}

// An owned reference (or none).
class Obj {
public:
    Obj() = default;
    Obj(const Obj& o) : p_(o.p_) { Py_XINCREF(p_); }
    Obj(Obj&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // Dropping a reference may run a finaliser, and the thread may be ended
    // in it (see g_exiting): neither is noexcept.
    ~Obj() noexcept(false) { if (p_) drop_ref(p_); }
    Obj& operator=(Obj o) { std::swap(p_, o.p_); return *this; }

    // Takes over a new reference; NULL means an exception is set.
    static Obj steal(PyObject* p) { if (!p) throw_error(); Obj o; o.p_ = p; return o; }
    // Takes a new reference to a borrowed pointer; NULL means an exception is set.
    static Obj borrow(PyObject* p) { if (!p) throw_error(); Py_INCREF(p); Obj o; o.p_ = p; return o; }
    // Takes a new reference to a borrowed pointer that is never NULL (the
    // arguments a call hands to a body).
    static Obj ref(PyObject* p) { Py_INCREF(p); Obj o; o.p_ = p; return o; }
    // Takes over a new reference that may legitimately be NULL (no exception).
    static Obj maybe(PyObject* p) { Obj o; o.p_ = p; return o; }

    // Conversions from C++ values.  A string literal becomes an interned,
    // immortal str made once per literal (cached by address), so literals in
    // bodies cost no allocation; a `const char*` variable is decoded afresh.
    template <std::size_t N> Obj(const char (&literal)[N]) : p_(Py_NewRef(intern(literal))) {}
    template <class T, std::enable_if_t<std::is_same_v<T, const char*> || std::is_same_v<T, char*>, int> = 0>
    Obj(const T& utf8) : p_(from_utf8(utf8)) {}
    Obj(const std::string& utf8);
    Obj(long long v);
    Obj(int v) : Obj(static_cast<long long>(v)) {}
    Obj(long v) : Obj(static_cast<long long>(v)) {}
    Obj(unsigned long long v);
    Obj(unsigned long v) : Obj(static_cast<unsigned long long>(v)) {}
    Obj(double v);
    Obj(bool v) : p_(Py_NewRef(v ? Py_True : Py_False)) {}
    Obj(std::nullptr_t) : p_(Py_NewRef(Py_None)) {}

    PyObject* get() const { return p_; }
    PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
    PyObject* new_ref() const { return Py_NewRef(p_); }
    explicit operator bool() const = delete;  // use truthy(), is_none() or valid()
    bool valid() const { return p_ != nullptr; }
    bool is_none() const { return p_ == Py_None; }
    bool is(const Obj& o) const { return p_ == o.p_; }
    bool is(PyObject* o) const { return p_ == o; }
    PyTypeObject* type() const { return Py_TYPE(p_); }

    // obj.name
    Obj attr(const char* name) const;
    // obj.name = value
    void set_attr(const char* name, const Obj& value) const;
    bool has_attr(const char* name) const;

    // obj[key]
    Obj operator[](const Obj& key) const;
    // obj.name(args..., kw("k", v)...)
    template <class... A> Obj call_method(const char* name, A&&... args) const;
    // obj(args..., kw("k", v)...)
    template <class... A> Obj operator()(A&&... args) const;

private:
    static PyObject* from_utf8(const char* s);
    PyObject* p_ = nullptr;
};

Obj none();
Obj py_true();
Obj py_false();

// Keyword argument for call helpers.
struct Kw {
    const char* name;
    Obj value;
};
template <class V> Kw kw(const char* name, V&& v) { return Kw{name, Obj(std::forward<V>(v))}; }

namespace detail {
// Arguments of one call, gathered on the stack: positionals in order,
// keywords (which come last in a call) kept aside.
template <size_t N> struct Pack {
    PyObject* pos[N + 2];
    Obj hold[N + 1];
    const Kw* kws[N + 1];
    size_t np = 0, nk = 0, nh = 0;

    void add(const Kw& k) { kws[nk++] = &k; }
    template <class T, class = std::enable_if_t<!std::is_base_of_v<Kw, std::decay_t<T>>>>
    void add(T&& v) {
        hold[nh] = Obj(std::forward<T>(v));
        pos[np++] = hold[nh++].get();
    }
};

Obj vectorcall(PyObject* callable, PyObject* const* pos, size_t npos, const Kw* const* kws,
               size_t nkw);
Obj method_call(const char* name, PyObject* const* pos, size_t npos, const Kw* const* kws,
                size_t nkw);

template <class... A> Obj call_with(PyObject* callable, A&&... a) {
    Pack<sizeof...(A)> p;
    (p.add(std::forward<A>(a)), ...);
    return vectorcall(callable, p.pos, p.np, p.kws, p.nk);
}

template <class... A> Obj method_with(const Obj& self, const char* name, A&&... a) {
    Pack<sizeof...(A) + 1> p;
    p.pos[p.np++] = self.get();
    (p.add(std::forward<A>(a)), ...);
    return method_call(name, p.pos, p.np, p.kws, p.nk);
}
}  // namespace detail

template <class... A> Obj Obj::operator()(A&&... args) const {
    return detail::call_with(p_, std::forward<A>(args)...);
}
template <class... A> Obj Obj::call_method(const char* name, A&&... args) const {
    return detail::method_with(*this, name, std::forward<A>(args)...);
}

// call(f, args..., kw("timeout", 10))
template <class... A> Obj call(const Obj& f, A&&... args) { return f(std::forward<A>(args)...); }

// ---- values -------------------------------------------------------------

bool truthy(const Obj& o);
Obj str(const Obj& o);               // str(o)
Obj repr(const Obj& o);              // repr(o)
std::string utf8(const Obj& s);      // a str's UTF-8 text
std::string bytes_value(const Obj& b);               // a bytes object's contents
std::string encode_surrogatepass(const Obj& s);      // s.encode("utf-8", "surrogatepass")
Obj decode_surrogatepass(const std::string& bytes);  // bytes.decode("utf-8", "surrogatepass")
long long to_ll(const Obj& o);
double to_double(const Obj& o);
Obj py_int(const Obj& o);            // int(o)
Obj type_name(const Obj& o);         // type(o).__name__
bool isinstance(const Obj& o, const Obj& cls);
bool isinstance(const Obj& o, PyObject* cls);
bool eq(const Obj& a, const Obj& b);
bool ne(const Obj& a, const Obj& b);
bool lt(const Obj& a, const Obj& b);
bool gt(const Obj& a, const Obj& b);
Obj add(const Obj& a, const Obj& b);
Obj sub(const Obj& a, const Obj& b);
Obj mul(const Obj& a, const Obj& b);
Obj truediv(const Obj& a, const Obj& b);
Obj floordiv(const Obj& a, const Obj& b);
Obj mod(const Obj& a, const Obj& b);
Obj operator/(const Obj& path, const Obj& part);   // pathlib's "/" join
Obj operator/(const Obj& path, const char* part);
bool is_str(const Obj& o);       // exactly str
bool is_dict(const Obj& o);      // exactly dict
bool is_int(const Obj& o);       // int or subclass (bool included)
Py_ssize_t len(const Obj& o);
bool contains(const Obj& container, const Obj& item);
bool startswith(const Obj& s, const char* prefix);

// Builds a str from literal UTF-8 parts and objects (str() of each object).
class Text {
public:
    Text() = default;
    Text& operator<<(const char* s);
    Text& operator<<(const std::string& s);
    Text& operator<<(const Obj& o);
    Text& operator<<(long long v);
    Text& operator<<(int v) { return *this << static_cast<long long>(v); }
    Obj build() const;
    operator Obj() const { return build(); }
private:
    std::string buf_;
};
template <class... P> Obj text(P&&... parts) {
    Text t;
    (t << ... << std::forward<P>(parts));
    return t.build();
}

// ---- containers ---------------------------------------------------------

Obj new_dict();
Obj new_list();
Obj tuple(std::initializer_list<Obj> items);
Obj list(std::initializer_list<Obj> items);
void append(const Obj& list, const Obj& item);
void set_item(const Obj& container, const Obj& key, const Obj& value);
// dict.get(key, default) for an exact dict or any mapping with .get
Obj get_from_mapping(const Obj& mapping, const Obj& key, const Obj& dflt);
inline Obj get(const Obj& mapping, const Obj& key, const Obj& dflt) {
    if (!PyDict_CheckExact(mapping.get())) return get_from_mapping(mapping, key, dflt);
    PyObject* v = PyDict_GetItemWithError(mapping.get(), key.get());
    if (v) return Obj::ref(v);
    if (PyErr_Occurred()) throw_error();
    return dflt;
}
// get(mapping, "key", "default") with literals: the default is made only
// when the key is missing.
template <std::size_t N, std::size_t M>
inline Obj get(const Obj& mapping, const char (&key)[N], const char (&dflt)[M]) {
    if (!PyDict_CheckExact(mapping.get())) return get_from_mapping(mapping, Obj(key), Obj(dflt));
    PyObject* v = PyDict_GetItemWithError(mapping.get(), intern(key));
    if (v) return Obj::ref(v);
    if (PyErr_Occurred()) throw_error();
    return Obj(dflt);
}
// `a, b = value`, with the interpreter's messages.
void unpack(const Obj& value, Obj& a, Obj& b);
// Iterates any iterable: for_each(it, [&](Obj item) { ... return true; }) -- return false to stop.
template <class F> void for_each(const Obj& iterable, F&& f) {
    Obj it = Obj::steal(PyObject_GetIter(iterable.get()));
    for (;;) {
        PyObject* item = PyIter_Next(it.get());
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            return;
        }
        if (!f(Obj::steal(item))) return;
    }
}

// ---- exceptions ---------------------------------------------------------

// Sets `type(message)` and throws.
[[noreturn]] void raise(PyObject* type, const Obj& message);
[[noreturn]] void raise(const Obj& type, const Obj& message);
// Re-raises an exception object (fetched earlier) and throws.
[[noreturn]] void reraise(const Obj& exc);
// Raises `type(message)` with `context` as its __context__, as a raise inside
// an except block does.
[[noreturn]] void raise_in_context(PyObject* type, const Obj& message, const Obj& context);

// Inside `catch (const Error&)`: takes the exception being handled when it
// is an instance of `type` (a class or a tuple of classes); otherwise throws
// it on, so it keeps travelling up -- an `except type as e:` clause.
Obj except(const Obj& type);
Obj except(PyObject* type);
// Inside `catch (const Error&)`: takes the exception being handled, whatever
// its type.
Obj caught();

// True when the exception object `exc` is an instance of `type` (a class or
// a tuple of classes).
bool matches(const Obj& exc, const Obj& type);
bool matches(const Obj& exc, PyObject* type);

// Runs cleanup() after body(), whether body returns or throws; an exception
// from cleanup replaces the one from body (with it as __context__), as a
// `finally` clause does.
template <class B, class C> auto try_finally(B&& body, C&& cleanup) -> decltype(body()) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            cleanup();
            return;
        } else {
            auto r = body();
            cleanup();
            return r;
        }
    } catch (const Error&) {
        Obj pending = caught();
        try {
            cleanup();
        } catch (const Error&) {
            Obj fresh = caught();
            PyException_SetContext(fresh.get(), pending.release());
            reraise(fresh);
        }
        reraise(pending);
    }
}

// `with cm as value: body(value)` -- __exit__ gets the exception, if any.
// A suppressed exception makes the statement produce a default value (None
// for an Obj).
template <class B> auto with(const Obj& cm, B&& body) -> decltype(body(cm)) {
    using R = decltype(body(cm));
    Obj exit = Obj::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(cm.get())), intern("__exit__")));
    Obj value = cm.call_method("__enter__");
    try {
        if constexpr (std::is_void_v<R>) {
            body(value);
            exit(cm, none(), none(), none());
            return;
        } else {
            R r = body(value);
            exit(cm, none(), none(), none());
            return r;
        }
    } catch (const Error&) {
        Obj exc = caught();
        Obj tb = Obj::maybe(PyException_GetTraceback(exc.get()));
        if (!tb.valid()) tb = none();
        Obj suppressed = exit(cm, Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get()))), exc, tb);
        if (!truthy(suppressed)) reraise(exc);
        if constexpr (std::is_same_v<R, Obj>) return none();
        else if constexpr (!std::is_void_v<R>) return R{};
    }
}

// Runs body() as an `except` clause handling `exc` does: whatever it raises
// carries `exc` as its __context__, and sys.exc_info() sees `exc` meanwhile.
template <class F> auto handling(const Obj& exc, F&& body) -> decltype(body()) {
    Obj outer = Obj::maybe(PyErr_GetHandledException());
    PyErr_SetHandledException(exc.get());
    return try_finally(std::forward<F>(body), [&] { PyErr_SetHandledException(outer.get()); });
}

// `import name` inside a function body: goes through builtins.__import__.
Obj import_module(const char* name);

// The check a "-> dict"/"Optional[dict]" result gets: None or a dict passes,
// anything else raises TypeError "Expected dict, got <type>".
Obj expect_dict_or_none(const Obj& value);

// Sets the Python exception for a C++ one that is not an Error: MemoryError
// for a failed allocation, RuntimeError with its text for the rest.
void set_python_error(const std::exception& e);

// Every place the interpreter calls into the frame (slots, getters, the
// module's create and exec steps, the functions' bodies) runs its work
// through one of these: no C++ exception leaves them, the Python exception is
// set and the error value returned instead.  They catch what the frame and
// the standard library throw -- Error and std::exception -- and nothing else:
// a catch (...) would also catch the forced unwind that ends a thread at
// exit, which libstdc++ lets a handler throw on but libc++abi does not (its
// rethrow starts a new search, which finds no handler and terminates).
// body() returns an Obj, or a PyObject* that is NULL with an exception set.
// (Always inlined: it is on every call's path.)
template <class F> [[gnu::always_inline]] inline PyObject* entry(F&& body) {
    try {
        if constexpr (std::is_same_v<decltype(body()), PyObject*>)
            return body();
        else
            return body().release();
    } catch (Error& e) {
        e.restore();
    } catch (const std::exception& e) {
        set_python_error(e);
    }
    return nullptr;
}
template <class F> int entry_status(F&& body) {  // body() -> void; 0, or -1 on error
    return entry([&]() -> PyObject* {
        body();
        return Py_None;  // borrowed: only compared
    }) ? 0 : -1;
}

// Runs work() with the interpreter's lock released and takes the lock back
// afterwards, also when work() throws (std::bad_alloc).  work() touches
// nothing of the interpreter (system calls, native extraction).  Taking the
// lock back is where a thread is ended at exit: the destructor that does it
// lets that unwind through.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() noexcept(false) { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};
template <class F> auto without_gil(F&& work) -> decltype(work()) {
    ReleasedLock released;
    return work();
}

// Runs work() on a thread the interpreter did not start (a std::thread of
// ours), with the interpreter's lock taken for it -- and a thread state made
// -- and released afterwards.  Taking the lock is where such a thread is
// ended at exit, as in ReleasedLock.
class TakenLock {
public:
    TakenLock() : state_(PyGILState_Ensure()) {}
    TakenLock(const TakenLock&) = delete;
    TakenLock& operator=(const TakenLock&) = delete;
    ~TakenLock() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};
template <class F> auto with_gil(F&& work) -> decltype(work()) {
    TakenLock taken;
    return work();
}

}  // namespace frame
