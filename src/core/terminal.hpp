// Whether colours and screen control belong on an output stream.
#pragma once

namespace kvor::core {

// True when escape sequences (colours, screen erase, cursor control) may be
// written to fd by default: fd is a terminal, NO_COLOR is unset or empty, and
// TERM is not "dumb". A NO_COLOR of any non-empty value turns them off, as
// the NO_COLOR convention asks; an empty one is read as unset, so a script can
// clear it with NO_COLOR= . --no-ansi turns them off whatever this says.
// The environment is read on each call.
bool UseEscapes(int fd);

}  // namespace kvor::core
