// The one function type of the three modules.
//
// A callable is declared once, by a `Def`: its name, its Python-visible
// signature (parameters with annotations and defaults, "*" for keyword-only,
// "-> annotation" for the result) and its documentation.  That declaration is
// parsed once, at the callable's first use (a call, or a read of its
// signature, defaults, documentation or annotations; at definition when a
// default names a module value), and drives argument binding, the
// typed-parameter checks, the result check, `__doc__`, `__annotations__`,
// `__defaults__` and `__kwdefaults__` alike.
#pragma once

#include "object.h"

#include <array>
#include <cstddef>
#include <utility>

namespace frame {

// A body takes its bound (and converted) parameters in order; the array is
// only borrowed for the call.
using RawBody = Obj (*)(PyObject* const* args);

struct Def {
    const char* name;       // bare name, e.g. "needs_update"
    const char* signature;  // "(self, os_type: str) -> tuple[bool, Optional[Dict[str, str]]]"
    const char* doc;        // documentation text without the signature line, or nullptr
    RawBody body;
    std::size_t arity;      // number of parameters the body takes
};

namespace detail {
template <class F> struct arity_of;
template <class R, class... A> struct arity_of<R (*)(A...)> {
    static constexpr std::size_t value = sizeof...(A);
};
template <auto F, std::size_t... I>
Obj invoke(PyObject* const* a, std::index_sequence<I...>) {
    return F(Obj::ref(a[I])...);
}
template <auto F> Obj adapt(PyObject* const* a) {
    constexpr std::size_t n = arity_of<decltype(F)>::value;
    return invoke<F>(a, std::make_index_sequence<n>{});
}
}  // namespace detail

// def<body>("name", "(sig) -> ret", "doc")
template <auto F>
constexpr Def def(const char* name, const char* signature, const char* doc = nullptr) {
    return Def{name, signature, doc, &detail::adapt<F>,
               detail::arity_of<decltype(F)>::value};
}

// Makes a function object.  `qualname` is the class-qualified name for
// methods (nullptr for module-level functions); defaults that are names are
// looked up in `globals` now, once.
Obj make_function(const Def& d, const char* qualname_prefix, const Obj& module_name,
                  const Obj& globals);

PyTypeObject* function_type();
int init_function_type();

}  // namespace frame
