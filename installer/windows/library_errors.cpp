// The exceptions that the C++ library's containers and strings throw, raised without its
// std::logic_error family.
//
// The library raises them through a few functions in one object of its own, which constructs a
// length_error, an out_of_range or a logic_error, and so brings the library's older string
// (whose text those classes keep) with its instantiations whole: some 50 KB of a stub whose own
// errors (compress/error.h) need none of it. Linked into the stub alone, these are the
// definitions that the library's references find first. What each throws is still caught where
// it was: a length past what a container can hold is out of memory (std::bad_alloc, as an
// allocation that large would give); an index or argument past its bounds is a fault of the
// program (pondrel::ContractFault, with the library's text or the name of its function; the stub
// reports it as any exception that is not an Error). A call of the library beyond these would take
// its object with it and fail the link on the names defined twice.

#include <cstdarg>
#include <cstring>
#include <new>

#include "compress/error.h"

namespace std {

void __throw_bad_alloc() {
    throw std::bad_alloc();
}

void __throw_bad_array_new_length() {
    throw std::bad_array_new_length();
}

void __throw_length_error(const char*) {
    throw std::bad_alloc();
}

void __throw_logic_error(const char* text) {
    throw pondrel::ContractFault(text);
}

// The text is the name of the library's function when its format starts with it (as every one
// of this library does: "%s: __pos (which is %zu) > ..."), else the format itself.
void __throw_out_of_range_fmt(const char* format, ...) {
    const char* text = format;
    if (std::strncmp(format, "%s", 2) == 0) {
        std::va_list values;
        va_start(values, format);
        text = va_arg(values, const char*);
        va_end(values);
    }
    throw pondrel::ContractFault(text);
}

}  // namespace std
