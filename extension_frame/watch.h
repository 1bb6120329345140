// The library's watchers: "tell me when this changed" for dictionaries and
// classes, through CPython's public dictionary and type watchers.
//
// Each library (each copy of the frame) registers one dictionary watcher and
// one type watcher, at its first subscription, and shares them between every
// guard and global()'s cache.  An interpreter has 8 ids of each kind, of
// which CPython itself keeps some (3.13 and 3.14: 2 dictionary ids and, from
// 3.14, 1 type id; 3.15: 3 dictionary ids), so the three modules of the
// package take 3 of each.  When no id is free (other extensions took them),
// nothing is ever reported: every subscription fails, and its user takes the
// library route, which is always correct.
//
// What the callbacks do: they mark, nothing else.  A dictionary watcher runs
// just before the change (the dictionary still holds the old entries), so the
// comparison with what was captured waits for the next use; a type watcher
// runs when a class is modified (an attribute set or deleted on it, its bases
// replaced) and, through PyType_Modified, for its subclasses.  The callbacks
// call nothing in the interpreter and never raise.
#pragma once

#include "object.h"

namespace frame {

// What the user of a watched object last found: it held the originals and
// nothing changed since (fresh), it did not hold them and nothing changed
// since (bad), or it changed since it was last checked (stale).
enum class Seen : unsigned char { stale, fresh, bad };

// Subscribes to changes of `dict`: from now on, just before an item of it is
// added, replaced or removed, before it is cleared or filled as a copy of
// another, and before it is freed, *seen becomes stale and *summary (when
// given) false.  `seen` and `summary` must stay where they are for as long
// as the dictionary lives.  False when the library has no watcher (every id
// taken): nothing will be reported.
bool watch_dict(PyObject* dict, Seen* seen, bool* summary = nullptr);

// The same for a class: whenever it is modified (PyType_Modified on it or on
// a base).  Classes are never freed while watched (their users hold them).
bool watch_type(PyTypeObject* type, Seen* seen, bool* summary = nullptr);

// CPython reports a modification only of a class that has a version tag, and
// a modification takes the tag away: before a modified class is trusted
// again, it gets a new one.  False when it cannot (the class has used up its
// tags): then no further change would be reported, so it is never trusted.
bool rearm_type(PyTypeObject* type);

}  // namespace frame
