// The one function type (function.h): signatures, argument binding, checks and introspection.
#include "function.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace frame {

namespace {

// What the argument check does with a parameter, derived from its annotation.
enum class Check { None, Str, Dict, Int, Bool };

struct Param {
    std::string name;
    std::string annotation;  // empty: none
    std::string default_src; // empty: no default
    bool kwonly = false;
    Check check = Check::None;
    PyObject* key = nullptr;  // interned name (immortal)
};

struct Signature {
    std::vector<Param> params;
    std::size_t n_pos = 0;       // positional-or-keyword parameters
    std::string ret;             // return annotation, empty: none
    Check result = Check::None;  // result check
    bool result_optional_int = false;
};

constexpr std::size_t kMaxParams = 8;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Def def;  // a copy: the declaration need not outlive the function
    // Parsed from def.signature when first needed (a call, a signature or
    // documentation read); at definition time only when it has defaults.
    Signature* sig;
    // Derived from the signature, for the common call (all parameters by
    // position, no conversions): -1 when that call needs the full binding
    // (also while the signature is not parsed yet).
    Py_ssize_t fast_nargs;
    // Copied out of `def` and `sig` so the call path reads one object: the
    // body, the result check and which parameters want an exact str or dict.
    RawBody body;
    Check result;
    std::uint32_t str_mask;
    std::uint32_t dict_mask;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;          // nullptr until first read (built from def, sig, doc_qualname)
    PyObject* annotations;  // nullptr until first read (built from sig)
    PyObject* doc_qualname; // the qualified name the documentation is rendered with
    PyObject* defaults;    // tuple or None (nullptr while defaults_pending)
    PyObject* kwdefaults;  // dict or None (nullptr while defaults_pending)
    // Defaults that are all literals are evaluated with the signature, when
    // first needed: the same values whenever that happens.
    bool defaults_pending;
    PyObject* dict;
    PyObject* weakrefs;
};

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits at commas outside brackets.
std::vector<std::string> split_top(const std::string& s) {
    std::vector<std::string> out;
    int depth = 0;
    std::string cur;
    for (char c : s) {
        if (c == '[' || c == '(') ++depth;
        if (c == ']' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

Check check_of(const std::string& ann) {
    if (ann == "str") return Check::Str;
    if (ann == "dict" || ann.rfind("Dict[", 0) == 0) return Check::Dict;
    if (ann == "int") return Check::Int;
    if (ann == "bool") return Check::Bool;
    return Check::None;
}

const char* check_name(Check c) {
    switch (c) {
        case Check::Str: return "str";
        case Check::Dict: return "dict";
        case Check::Int: return "int";
        case Check::Bool: return "bool";
        default: return "";
    }
}

Signature* parse_signature(const char* text) {
    std::string s(text);
    std::size_t open = s.find('(');
    // The parenthesis that closes the parameter list (annotations and
    // defaults may hold parentheses of their own).
    std::size_t close = open;
    for (int depth = 0; close < s.size(); ++close) {
        if (s[close] == '(') ++depth;
        if (s[close] == ')' && --depth == 0) break;
    }
    if (open == std::string::npos || close >= s.size()) return nullptr;
    auto sig = std::make_unique<Signature>();
    std::string inner = s.substr(open + 1, close - open - 1);
    std::size_t arrow = s.find("->", close);
    if (arrow != std::string::npos) sig->ret = trim(s.substr(arrow + 2));
    bool kwonly = false;
    for (const std::string& piece : split_top(inner)) {
        if (piece == "*") {
            kwonly = true;
            continue;
        }
        Param p;
        p.kwonly = kwonly;
        std::string rest = piece;
        std::size_t eq = std::string::npos;
        int depth = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == '[') ++depth;
            if (c == ']') --depth;
            if (c == '=' && depth == 0) { eq = i; break; }
        }
        if (eq != std::string::npos) {
            p.default_src = trim(rest.substr(eq + 1));
            rest = trim(rest.substr(0, eq));
        }
        std::size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            p.annotation = trim(rest.substr(colon + 1));
            rest = trim(rest.substr(0, colon));
        }
        p.name = rest;
        p.check = check_of(p.annotation);
        p.key = intern(strdup(p.name.c_str()));  // parsed once per callable, kept for the process
        if (!kwonly) ++sig->n_pos;
        sig->params.push_back(std::move(p));
    }
    const std::string& r = sig->ret;
    if (r == "str" || r == "Optional[str]") {
        sig->result = Check::Str;
    } else if (r == "dict" || r == "Optional[dict]" || r.rfind("Dict[", 0) == 0 ||
               r.rfind("Optional[Dict[", 0) == 0) {
        sig->result = Check::Dict;
    } else if (r == "int" || r == "Optional[int]") {
        sig->result = Check::Int;
    }
    return sig.release();
}

// The value of a default as written in the signature: a literal, or a name
// of the module namespace (evaluated now, once).
Obj eval_default(const std::string& src, const Obj& globals) {
    if (src == "None") return none();
    if (src == "True") return py_true();
    if (src == "False") return py_false();
    if (!src.empty() && (isdigit(static_cast<unsigned char>(src[0])) || src[0] == '-')) {
        if (src.find_first_of(".eE") != std::string::npos)
            return Obj::steal(PyFloat_FromString(Obj(src).get()));
        return Obj::steal(PyLong_FromString(src.c_str(), nullptr, 10));
    }
    if (src.size() >= 2 && (src[0] == '"' || src[0] == '\''))
        return Obj(src.substr(1, src.size() - 2));
    PyObject* v = PyDict_GetItemWithError(globals.get(), Obj(src).get());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", src.c_str());
        throw_error();
    }
    return Obj::borrow(v);
}

std::string render_signature(const std::string& qualname, const Signature& sig) {
    std::string out = qualname + "(";
    bool first = true;
    bool star_done = false;
    for (const Param& p : sig.params) {
        if (!first) out += ", ";
        first = false;
        if (p.kwonly && !star_done) {
            out += "*, ";
            star_done = true;
        }
        if (p.check != Check::None) {
            out += check_name(p.check);
            out += " ";
        }
        out += p.name;
        if (!p.annotation.empty()) out += ": " + p.annotation;
        if (!p.default_src.empty()) out += p.annotation.empty() ? "=" + p.default_src
                                                                : " = " + p.default_src;
    }
    out += ")";
    if (!sig.ret.empty()) out += " -> " + sig.ret;
    return out;
}

// Sets __defaults__ and __kwdefaults__ from the declaration.
void fill_defaults(FunctionObject* f, const Obj& globals) {
    Obj defaults = new_list();
    Obj kwdefaults = new_dict();
    for (const Param& p : f->sig->params) {
        if (p.default_src.empty()) continue;
        Obj value = eval_default(p.default_src, globals);
        if (p.kwonly)
            set_item(kwdefaults, Obj::borrow(p.key), value);
        else
            append(defaults, value);
    }
    Obj tuple = len(defaults) ? Obj::steal(PySequence_Tuple(defaults.get())) : none();
    Py_XSETREF(f->defaults, tuple.release());
    Py_XSETREF(f->kwdefaults, len(kwdefaults) ? kwdefaults.release() : Py_NewRef(Py_None));
    f->defaults_pending = false;
}

// Whether every default in a signature text is a literal (None, True,
// False, a number or a quoted string): such defaults read no namespace, so
// evaluating them later gives what the definition would have.
bool literal_defaults(const char* text) {
    int depth = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == '[' || *c == '(') ++depth;
        if (*c == ']' || *c == ')') --depth;
        if (*c == '-' && c[1] == '>') break;
        if (*c != '=' || depth != 1) continue;
        const char* v = c + 1;
        while (*v == ' ') ++v;
        std::size_t n = std::strcspn(v, ",)");
        while (n && v[n - 1] == ' ') --n;
        std::string src(v, n);
        bool literal = src == "None" || src == "True" || src == "False" ||
                       (n && (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-' ||
                              v[0] == '"' || v[0] == '\''));
        if (!literal) return false;
    }
    return true;
}

// The declaration parsed and checked against the body it drives.
Signature* parse_checked(FunctionObject* f) {
    std::unique_ptr<Signature> sig(parse_signature(f->def.signature));
    if (!sig) {
        PyErr_Format(PyExc_SystemError, "%s: malformed signature \"%s\"", f->def.name,
                     f->def.signature);
        throw_error();
    }
    if (sig->params.size() != f->def.arity || sig->params.size() > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s: signature has %zu parameters, body takes %zu",
                     f->def.name, sig->params.size(), f->def.arity);
        throw_error();
    }
    f->result = sig->result;
    Py_ssize_t fast = static_cast<Py_ssize_t>(sig->n_pos);
    for (std::size_t i = 0; i < sig->params.size(); ++i) {
        const Param& p = sig->params[i];
        if (p.kwonly || p.check == Check::Int || p.check == Check::Bool) fast = -1;
        if (p.check == Check::Str) f->str_mask |= 1u << i;
        if (p.check == Check::Dict) f->dict_mask |= 1u << i;
    }
    f->fast_nargs = fast;
    return sig.release();
}

// The parsed signature of `f`, parsing it now if this is its first use (and
// evaluating literal defaults that wait for it).
const Signature& ensure_sig(FunctionObject* f) {
    if (!f->sig) f->sig = parse_checked(f);
    if (f->defaults_pending) fill_defaults(f, Obj());
    return *f->sig;
}

// ---- argument errors ----------------------------------------------------

void raise_count(const FunctionObject* f, Py_ssize_t given) {
    const Signature& sig = *f->sig;
    Py_ssize_t n_max = static_cast<Py_ssize_t>(sig.n_pos);
    // Positional defaults live in __defaults__, which may have been replaced
    // (None: every positional parameter is required).
    Py_ssize_t n_min = n_max - (f->defaults != Py_None ? PyTuple_GET_SIZE(f->defaults) : 0);
    if (n_min < 0) n_min = 0;
    const char* more_or_less;
    Py_ssize_t expected;
    if (given < n_min) {
        expected = n_min;
        more_or_less = "at least";
    } else {
        expected = n_max;
        more_or_less = "at most";
    }
    if (n_min == n_max) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->def.name, more_or_less, expected, (expected == 1) ? "" : "s", given);
}

void raise_type(const Param& p, PyObject* value, bool subclass) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 p.name.c_str(), check_name(p.check), Py_TYPE(value)->tp_name);
    if (subclass) {
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* note = PyUnicode_FromFormat(
            "Subclasses of built-in types are rejected: pass an object of exactly type %s.",
            check_name(p.check));
        if (note) {
            PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
            Py_XDECREF(r);
            Py_DECREF(note);
        }
        if (PyErr_Occurred()) {
            Py_DECREF(exc);
            return;
        }
        PyErr_SetRaisedException(exc);
    }
}

// Converts or checks one typed parameter in place; returns false with an
// exception set.
bool convert(const Param& p, PyObject*& slot) {
    PyObject* v = slot;
    switch (p.check) {
        case Check::None:
            return true;
        case Check::Str:
            if (PyUnicode_CheckExact(v)) return true;
            raise_type(p, v, PyUnicode_Check(v));
            return false;
        case Check::Dict:
            if (PyDict_CheckExact(v)) return true;
            raise_type(p, v, PyDict_Check(v));
            return false;
        case Check::Int: {
            if (PyLong_CheckExact(v)) return true;
            PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
            if (!nb || (!nb->nb_int && !nb->nb_index) || PyUnicode_Check(v) || PyBytes_Check(v)) {
                raise_type(p, v, false);
                return false;
            }
            PyObject* i = PyNumber_Long(v);
            if (!i) return false;
            Py_SETREF(slot, i);
            return true;
        }
        case Check::Bool: {
            int t = PyObject_IsTrue(v);
            if (t < 0) return false;
            Py_SETREF(slot, Py_NewRef(t ? Py_True : Py_False));
            return true;
        }
    }
    return true;
}

PyObject* check_result(const FunctionObject* f, PyObject* r) {
    if (!r || r == Py_None) return r;
    switch (f->result) {
        case Check::Str:
            if (PyUnicode_CheckExact(r)) return r;
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(r)->tp_name);
            break;
        case Check::Dict:
            if (PyDict_CheckExact(r)) return r;
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(r)->tp_name);
            break;
        case Check::Int: {
            if (PyLong_CheckExact(r)) return r;
            PyNumberMethods* nb = Py_TYPE(r)->tp_as_number;
            if (nb && (nb->nb_int || nb->nb_index) && !PyUnicode_Check(r)) {
                PyObject* i = PyNumber_Long(r);
                Py_DECREF(r);
                return i;
            }
            PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(r)->tp_name);
            break;
        }
        default:
            return r;
    }
    Py_DECREF(r);
    return nullptr;
}

// ---- calling ------------------------------------------------------------

[[gnu::always_inline]] inline PyObject* call_body(FunctionObject* f, PyObject* const* args) {
    // (Inlined into the caller, as the call path's other steps.)
    return entry([&]() __attribute__((always_inline)) -> PyObject* {
        PyObject* r = f->body(args).release();
        // The passing results are settled here; the rest (errors,
        // conversions) in check_result.
        if (f->result == Check::None || !r || r == Py_None) return r;
        if (f->result == Check::Str && PyUnicode_CheckExact(r)) return r;
        if (f->result == Check::Dict && PyDict_CheckExact(r)) return r;
        return check_result(f, r);
    });
}

PyObject* run_body(FunctionObject* f, PyObject** slots) {
    std::size_t n = f->sig->params.size();
    for (std::size_t i = 0; i < n; ++i)
        if (!convert(f->sig->params[i], slots[i])) return nullptr;
    return call_body(f, slots);
}

// Binds positional arguments and keyword values (names in `kwnames`, values
// in `kwvalues`) to the parameter slots, following the interpreter's rules
// and messages.  Slots receive new references.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject* const* kwvalues, PyObject** slots) {
    const Signature& sig = *f->sig;
    Py_ssize_t n_pos = static_cast<Py_ssize_t>(sig.n_pos);
    if (nargs > n_pos) {
        raise_count(f, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = Py_NewRef(args[i]);
    // The common call: every parameter given by position.
    if (!kwnames && nargs == n_pos && sig.params.size() == sig.n_pos) return true;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Every name is checked before any is matched, as the interpreter does.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->def.name);
            return false;
        }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t j = 0;
        for (; j < sig.params.size(); ++j) {
            if (sig.params[j].key == key) break;
        }
        if (j == sig.params.size()) {
            for (j = 0; j < sig.params.size(); ++j) {
                int r = PyUnicode_Compare(sig.params[j].key, key);
                if (r == 0) break;
                if (r == -1 && PyErr_Occurred()) return false;
            }
        }
        if (j == sig.params.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         f->def.name, key);
            return false;
        }
        if (slots[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         f->def.name, key);
            return false;
        }
        slots[j] = Py_NewRef(kwvalues[k]);
    }
    // Defaults for what is still missing.  A lookup in __kwdefaults__ may run
    // user code (a key's __eq__) that rebinds either attribute: both are held
    // until the end, and each value is taken the moment it is found.
    Obj defaults = Obj::ref(f->defaults);
    Obj kwdefaults = Obj::ref(f->kwdefaults);
    Py_ssize_t n_defaults = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.get());
    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        if (slots[i]) continue;
        Py_ssize_t d = i - (n_pos - n_defaults);
        if (d < 0) {
            raise_count(f, nargs);
            return false;
        }
        slots[i] = Py_NewRef(PyTuple_GET_ITEM(defaults.get(), d));
    }
    for (std::size_t i = sig.n_pos; i < sig.params.size(); ++i) {
        if (slots[i]) continue;
        PyObject* v = nullptr;
        if (!kwdefaults.is_none()) {
            v = PyDict_GetItemWithError(kwdefaults.get(), sig.params[i].key);
            if (!v && PyErr_Occurred()) return false;
        }
        if (!v) {
            PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument '%U'",
                         f->def.name, sig.params[i].key);
            return false;
        }
        slots[i] = Py_NewRef(v);
    }
    return true;
}

struct Slots {
    PyObject* v[kMaxParams] = {};
    std::size_t n;
    explicit Slots(std::size_t count) : n(count) {}
    ~Slots() noexcept(false) {
        for (std::size_t i = 0; i < n; ++i)
            if (v[i]) drop_ref(v[i]);
    }
};

// Keywords, defaults or conversions: the full binding, kept out of line so
// the common call below stays a short leaf.
[[gnu::noinline]] PyObject* function_vectorcall_bound(FunctionObject* f, PyObject* const* args,
                                                      Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyObject* {
        Slots slots(ensure_sig(f).params.size());
        if (!bind(f, args, nargs, kwnames, args + nargs, slots.v)) return nullptr;
        return run_body(f, slots.v);
    });
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (__builtin_expect(nargs == f->fast_nargs && !kwnames, 1)) {
        // Every parameter given by position and none converted: the
        // caller's references are enough, only the exact-type checks run.
        for (std::uint32_t m = f->str_mask; m; m &= m - 1) {
            int i = __builtin_ctz(m);
            if (!PyUnicode_CheckExact(args[i])) {
                raise_type(f->sig->params[static_cast<std::size_t>(i)], args[i],
                           PyUnicode_Check(args[i]));
                return nullptr;
            }
        }
        for (std::uint32_t m = f->dict_mask; m; m &= m - 1) {
            int i = __builtin_ctz(m);
            if (!PyDict_CheckExact(args[i])) {
                raise_type(f->sig->params[static_cast<std::size_t>(i)], args[i],
                           PyDict_Check(args[i]));
                return nullptr;
            }
        }
        return call_body(f, args);
    }
    return function_vectorcall_bound(f, args, nargs, kwnames);
}

// tp_call (reached through __call__ and callers that bypass vectorcall).
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return entry([&]() -> PyObject* {
        Slots slots(ensure_sig(f).params.size());
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        PyObject* const* argv = &PyTuple_GET_ITEM(args, 0);
        if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
            if (!bind(f, argv, nargs, nullptr, nullptr, slots.v)) return nullptr;
            return run_body(f, slots.v);
        }
        // The keywords as names and values, both held for the call.
        Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
        Obj names = Obj::steal(PyTuple_New(nkw));
        Obj values = Obj::steal(PyTuple_New(nkw));
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        while (i < nkw && PyDict_Next(kwargs, &pos, &k, &v)) {
            PyTuple_SET_ITEM(names.get(), i, Py_NewRef(k));
            PyTuple_SET_ITEM(values.get(), i, Py_NewRef(v));
            ++i;
        }
        if (!bind(f, argv, nargs, names.get(), &PyTuple_GET_ITEM(values.get(), 0), slots.v))
            return nullptr;
        return run_body(f, slots.v);
    });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    (void)type;
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->doc_qualname);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc_qualname);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->sig;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// ---- attributes ---------------------------------------------------------

template <PyObject* FunctionObject::*M>
PyObject* get_member(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->*M;
    return Py_NewRef(v ? v : Py_None);
}

template <PyObject* FunctionObject::*M>
int set_str_member(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be set to a string object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->*M, Py_NewRef(value));
    return 0;
}

template <PyObject* FunctionObject::*M>
int set_any_member(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->*M, Py_NewRef(value ? value : Py_None));
    return 0;
}

// The documentation and the annotations are read rarely: built on first read
// from the declaration, then kept (and replaced by whatever is assigned).
Obj build_doc(FunctionObject* f) {
    std::string doc = render_signature(utf8(Obj::borrow(f->doc_qualname)), ensure_sig(f));
    if (f->def.doc && *f->def.doc) doc += std::string("\n\n") + f->def.doc;
    return Obj(doc);
}

Obj build_annotations(FunctionObject* f) {
    Obj annotations = new_dict();
    for (const Param& p : ensure_sig(f).params)
        if (!p.annotation.empty()) set_item(annotations, Obj::borrow(p.key), Obj(p.annotation));
    if (!f->sig->ret.empty()) set_item(annotations, Obj("return"), Obj(f->sig->ret));
    return annotations;
}

// The getter of a member built on first read (and kept unless building it
// ran code that set it meanwhile).
template <PyObject* FunctionObject::*M, Obj (*Build)(FunctionObject*)>
PyObject* get_built(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!(f->*M)) {
        PyObject* built = entry([&] { return Build(f); });
        if (!built) return nullptr;
        if (!(f->*M)) f->*M = built; else Py_DECREF(built);
    }
    return Py_NewRef(f->*M);
}

// Defaults still waiting for the signature are evaluated before either is
// read or replaced.
int settle_defaults(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->sig && !f->defaults_pending) return 0;
    return entry_status([&] { ensure_sig(f); });
}

template <PyObject* FunctionObject::*M>
PyObject* get_defaults(PyObject* self, void* closure) {
    if (settle_defaults(self) < 0) return nullptr;
    return get_member<M>(self, closure);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (settle_defaults(self) < 0) return -1;
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->defaults, Py_NewRef(value ? value : Py_None));
    return 0;
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (settle_defaults(self) < 0) return -1;
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->kwdefaults, Py_NewRef(value ? value : Py_None));
    return 0;
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations,
               value && value != Py_None ? Py_NewRef(value) : PyDict_New());
    return 0;
}

// The defaults of one function as they stand when a reader starts; user code
// run while reading (a default's __repr__, a key's __eq__) may rebind
// __defaults__ or __kwdefaults__ without pulling either from under the reader.
struct HeldDefaults {
    Obj defaults, kwdefaults;
    Py_ssize_t first_default;  // index of the first parameter with a positional default

    explicit HeldDefaults(const FunctionObject* f)
        : defaults(Obj::ref(f->defaults)), kwdefaults(Obj::ref(f->kwdefaults)) {
        Py_ssize_t n = defaults.is_none() ? 0 : PyTuple_GET_SIZE(defaults.get());
        first_default = static_cast<Py_ssize_t>(f->sig->n_pos) - n;
    }
    // The default of parameter i (held), or an empty Obj.
    Obj of(const Signature& sig, std::size_t i) const {
        const Param& p = sig.params[i];
        auto at = static_cast<Py_ssize_t>(i);
        if (!p.kwonly)
            return at >= first_default ? Obj::ref(PyTuple_GET_ITEM(defaults.get(), at - first_default))
                                       : Obj();
        if (kwdefaults.is_none()) return Obj();
        PyObject* v = PyDict_GetItemWithError(kwdefaults.get(), p.key);
        if (!v && PyErr_Occurred()) throw_error();
        return Obj::maybe(Py_XNewRef(v));
    }
};

// inspect.signature() reads this; defaults are shown by their repr.
PyObject* get_text_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return entry([&] {
        const Signature& sig = ensure_sig(f);
        HeldDefaults held(f);
        std::string out = "(";
        bool first = true, star = false;
        for (std::size_t i = 0; i < sig.params.size(); ++i) {
            const Param& p = sig.params[i];
            if (!first) out += ", ";
            first = false;
            if (p.kwonly && !star) {
                out += "*, ";
                star = true;
            }
            out += p.name;
            Obj d = held.of(sig, i);
            if (d.valid()) out += "=" + utf8(repr(d));
        }
        out += ")";
        return Obj(out);
    });
}

// inspect.signature() prefers this: parameters with their current defaults
// and the annotations as the strings they are.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return entry([&] {
        const Signature& sig = ensure_sig(f);
        HeldDefaults held(f);
        Obj inspect = import_module("inspect");
        Obj Parameter = inspect.attr("Parameter");
        Obj empty = Parameter.attr("empty");
        Obj params = new_list();
        for (std::size_t i = 0; i < sig.params.size(); ++i) {
            const Param& p = sig.params[i];
            Obj dflt = held.of(sig, i);
            if (!dflt.valid()) dflt = empty;
            Obj kind = Parameter.attr(p.kwonly ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
            Obj annotation = p.annotation.empty() ? empty : Obj(p.annotation);
            append(params, Parameter(Obj::borrow(p.key), kind, kw("default", dflt),
                                     kw("annotation", annotation)));
        }
        Obj ret = sig.ret.empty() ? inspect.attr("Signature").attr("empty") : Obj(sig.ret);
        return inspect.attr("Signature")(params, kw("return_annotation", ret));
    });
}

// Pickled (and copied) by reference, as interpreter functions are: the
// qualified name is looked up in the module on loading.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_member<&FunctionObject::name>, set_str_member<&FunctionObject::name>, nullptr, nullptr},
    {"__qualname__", get_member<&FunctionObject::qualname>, set_str_member<&FunctionObject::qualname>, nullptr, nullptr},
    {"__module__", get_member<&FunctionObject::module>, set_any_member<&FunctionObject::module>, nullptr, nullptr},
    {"__doc__", get_built<&FunctionObject::doc, build_doc>, set_any_member<&FunctionObject::doc>, nullptr, nullptr},
    {"__annotations__", get_built<&FunctionObject::annotations, build_annotations>, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults<&FunctionObject::defaults>, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_defaults<&FunctionObject::kwdefaults>, set_kwdefaults, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "velmora.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* g_function_type = nullptr;

}  // namespace

PyTypeObject* function_type() { return g_function_type; }

int init_function_type() {
    if (g_function_type) return 0;
    g_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    return g_function_type ? 0 : -1;
}

Obj make_function(const Def& d, const char* qualname_prefix, const Obj& module_name,
                  const Obj& globals) {
    auto* f = PyObject_GC_New(FunctionObject, g_function_type);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->def = d;
    f->sig = nullptr;
    f->fast_nargs = -1;
    f->body = d.body;
    f->result = Check::None;
    f->str_mask = 0;
    f->dict_mask = 0;
    f->name = nullptr;
    f->qualname = nullptr;
    f->module = nullptr;
    f->doc = nullptr;
    f->annotations = nullptr;
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->defaults_pending = false;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->doc_qualname = nullptr;
    Obj fn = Obj::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(fn.get());

    std::string qualname = qualname_prefix ? std::string(qualname_prefix) + "." + d.name : d.name;
    f->name = Obj(d.name).release();
    f->qualname = Obj(qualname).release();
    f->module = module_name.new_ref();
    f->doc_qualname = Py_NewRef(f->qualname);

    // A default that names something of the namespace is read now, once, as
    // a def statement does; otherwise parsing waits for the first use.
    if (!std::strchr(d.signature, '=')) {
        f->defaults = Py_NewRef(Py_None);
        f->kwdefaults = Py_NewRef(Py_None);
    } else if (literal_defaults(d.signature)) {
        f->defaults_pending = true;
    } else {
        f->sig = parse_checked(f);
        fill_defaults(f, globals);
    }
    return fn;
}

}  // namespace frame
