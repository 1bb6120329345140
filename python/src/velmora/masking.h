// The one rule that masks secrets in what the package shows (compiled into
// freshen and mitm, as the frame is): log lines, prints and exception texts
// of the library, and, through freshen._mask_secrets, every line of the
// command line.
//
// One table of what a secret is (masking.cpp, SECRET_PARAMETERS and the
// user info rule), so a new kind of secret is one more row there:
//
//   query values   the value of a query parameter that carries a secret
//                  (apiKey, token), in any case, also percent-encoded inside
//                  another URL's query (apiKey%3D...): "?apiKey=***"
//   user info      the password of a URL's user info, after "://" or at the
//                  start of a word (a proxy given without its scheme):
//                  "http://user:***@proxy:3128", "user:***@proxy:3128"
//   known values   each value the caller knows to be secret (the configured
//                  CDN key), wherever it appears, when it is text of at
//                  least 4 characters (a shorter one would mask words)
#pragma once

#include "frame.h"

#include <initializer_list>

namespace masking {

// str(text) with every secret replaced by "***".
frame::Obj mask(const frame::Obj& text, std::initializer_list<frame::Obj> known = {});

}  // namespace masking
