// How the updater writes its records (the install record, its staged copy,
// the record of installed files): a new file beside the record, flushed and
// fsync'ed, then renamed over it, so a reader sees the old record or the new
// one, never a part.  Compiled into both updater modules, as the frame is.
#pragma once

#include "frame.h"

#include <functional>

namespace records {

// `write(f)` into a new file beside `path` (made with open(..., "x")),
// flushed and fsync'ed, then renamed over `path`; on failure the new file is
// removed and the error raised.
void write_atomically(const frame::Obj& path, const std::function<void(const frame::Obj& f)>& write);

}  // namespace records
