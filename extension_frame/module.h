// Module creation and initialisation (multi-phase), the module namespace and
// call-time name lookup.
//
// Each extension module compiles its own copy of the frame, so the state
// below ("the module bound to this library") is per shared library.
#pragma once

#include "function.h"

#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

namespace frame {

class Module {
public:
    explicit Module(PyObject* module);

    const Obj& object() const { return module_; }
    const Obj& dict() const { return dict_; }
    const Obj& name() const { return name_; }

    // name = value
    void set(const char* name, const Obj& value) const;
    // import a.b  (binds "a" unless `as` is given)
    void import(const char* module, const char* as = nullptr) const;
    // from module import a, b   (leading dots make it relative)
    void from_import(const char* module, std::initializer_list<const char*> names) const;
    // A class statement: name, docstring and methods.
    template <std::size_t N>
    void add_class(const char* name, const char* doc, const Def (&methods)[N]) const {
        add_class(name, doc, methods, N);
    }
    void add_class(const char* name, const char* doc, const Def* methods, std::size_t n) const;
    // Module-level functions, bound in table order.
    template <std::size_t N> void add_functions(const Def (&defs)[N]) const {
        for (std::size_t i = 0; i < N; ++i) add_function(defs[i]);
    }
    void add_function(const Def& d) const;

private:
    Obj module_, dict_, name_;
};

// A module-level name as the running code sees it: the module namespace of
// this library, then the built-ins.  Looked up at every use (an answer is
// reused only while neither dictionary has changed since it was found).
Obj global(const char* name);
// Rebinds a module-level name (the `global` statement).
void set_global(const char* name, const Obj& value);

// The fields a log record carries besides its text, passed as `extra=`:
// handlers and formatters read them as attributes of the record.
//     log("error", text("Download failed: ", e), Fields{{"item", "fonts"}, {"event", "failed"}});
struct Fields : Kw {
    Fields();
    Fields(std::initializer_list<std::pair<const char*, Obj>> items);
    // fields[key] = value
    Fields& set(const char* key, const Obj& value);
    // The items of a dict, added (replacing those of the same key).
    Fields& update(const Obj& more);
};

// Whether `logger` takes fields: a logging.Logger or LoggerAdapter (of the
// module's current `logging`).  Anything else a user bound as the module's
// logger is called as documented, with the text (and its arguments) only.
bool takes_fields(const Obj& logger);

// logger.<level>(args...) through the module's current `logger`; a Fields
// argument gives the record its fields.
template <class... A> void log(const char* level, A&&... args) {
    Obj logger = global("logger");
    if constexpr ((std::is_same_v<std::decay_t<A>, Fields> || ...)) {
        if (!takes_fields(logger)) {
            auto keep = [](auto&& a) {
                if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Fields>)
                    return std::tuple<>();
                else
                    return std::tuple<decltype(a)>(std::forward<decltype(a)>(a));
            };
            std::apply([&](auto&&... kept) { logger.call_method(level, std::forward<decltype(kept)>(kept)...); },
                       std::tuple_cat(keep(std::forward<A>(args))...));
            return;
        }
    }
    logger.call_method(level, std::forward<A>(args)...);
}
// print(text, flush=True)
void print_flush(const Obj& text);

struct ModuleInfo {
    const char* short_name;  // in messages: "buildbook"
    const char* doc;
    void (*body)(const Module& m);
};

// Returns the module definition for PyInit_<name>.
PyObject* module_init(const ModuleInfo& info);

}  // namespace frame

// Defines the library's only exported symbol (PyMODINIT_FUNC gives it C
// linkage in C++).
#define FRAME_MODULE(short_name, doc, body)                                     \
    static const ::frame::ModuleInfo frame_module_info_{#short_name, doc, body}; \
    PyMODINIT_FUNC PyInit_##short_name(void) {                                  \
        return ::frame::module_init(frame_module_info_);                        \
    }
