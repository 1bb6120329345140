// Records written whole or not at all (see records.h).
#include "records.h"

using namespace frame;

namespace records {

void write_atomically(const Obj& path, const std::function<void(const Obj& f)>& write) {
    Obj os = import_module("os");
    // Six random bytes give a 12-character hex suffix, so concurrent writers choose different
    // temporary names, and opening with "x" fails rather than reuse an existing one.
    Obj suffix = os.attr("urandom")(6).call_method("hex");
    Obj tmp = path.call_method("with_name", text(path.attr("name"), ".tmp-", suffix));
    try {
        with(global("open")(tmp, "x"), [&](Obj f) {
            write(f);
            f.call_method("flush");
            // The data reaches disk before the rename, so the replaced record is never partly
            // written.
            os.attr("fsync")(f.call_method("fileno"));
        });
        os.attr("replace")(str(tmp), str(path));
    } catch (const Error&) {
        Obj e = caught();
        // missing_ok covers an open that failed before the temporary file existed; the original
        // error is raised after the cleanup.
        handling(e, [&] { tmp.call_method("unlink", kw("missing_ok", true)); });
        reraise(e);
    }
}

}  // namespace records
