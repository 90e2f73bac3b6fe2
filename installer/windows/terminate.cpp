// The stub's end on an exception that nothing caught.
//
// The C++ library's default terminate handler prints the demangled name of the exception's type,
// and with it brings the library's demangler, 45 KB of a stub that has no console to print it on
// most of the time. Run() in main.cpp catches every exception, so that a terminate is a fault of
// the program itself (an exception out of a destructor or a noexcept function): it ends the
// process at once, as the default handler does after its message. Linked into the stub alone, as
// the definition that the library's reference to its default handler finds first.

#include <cstdlib>

namespace __gnu_cxx {

[[noreturn]] void __verbose_terminate_handler() {
    std::abort();
}

}  // namespace __gnu_cxx
